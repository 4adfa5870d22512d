// The agent's readers of its home directory meet files that are not what they should be:
// each gives "nothing usable" at once, without blocking, growing or ending the process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/am/api_cache.h"
#include "agent/registration/bootstrap_identity.h"
#include "agent/registration/registration_store.h"
#include "agent/support/fake_machine_uuid.h"
#include "support/bounded_child.h"
#include "support/temp_dir.h"

namespace bm::agent {
namespace {

namespace fs = std::filesystem;

struct Reader {
  std::string name;
  std::string file;  // the file the reader opens in the directory
  bool json;
  // True means that the reader returned no usable value. It is called inside the bounded child, so
  // it may hang or crash without taking the test process along.
  std::function<bool(const fs::path& directory)> gives_nothing;
};

// The two bootstrap entries call the same loader and differ in the file that is spoiled, so that
// each half of the pair is tried while the other stays ordinary.
std::vector<Reader> readers() {
  return {
      {"registration store", std::string(kRegistrationFile), true,
       [](const fs::path& directory) {
         FakeMachineUuid machine("4C4C4544-0042-3510-8051-B7C04F4E3232");
         return !EndRegistrationManager::load(directory / kRegistrationFile, machine).end_uuid;
       }},
      {"API cache", std::string(kApiCacheFile), true,
       [](const fs::path& directory) { return !load_cache(directory / kApiCacheFile); }},
      {"bootstrap certificate", std::string(kBootstrapCertFile), false,
       [](const fs::path& directory) { return !load_bootstrap_identity(directory); }},
      {"bootstrap key", std::string(kBootstrapKeyFile), false,
       [](const fs::path& directory) { return !load_bootstrap_identity(directory); }},
  };
}

struct Hostile {
  std::string name;
  bool json;  // a JSON text, for JSON readers only
  std::function<void(const fs::path& file)> make;
};

// The link gives zero bytes without end, and the FIFO can hold up a plain open for reading until a
// writer comes. 1e999 is valid JSON but lies beyond the largest double, about 1.8e308. The nested
// text has as many closing brackets as opening ones, so its depth is what makes it hard to read
// and not a syntax error.
std::vector<Hostile> hostile_files() {
  return {
      {"FIFO without a writer", false, [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"symbolic link to /dev/zero", false, [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
      {"regular file of 100 MB", false,
       [](const fs::path& file) {
         int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         // 100 << 20 is 104,857,600 bytes. ftruncate sets that length without writing the data, so
         // the case costs little disk space.
         ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);  // sparse: only its size matters
         ::close(fd);
       }},
      {"number beyond a double", true,
       [](const fs::path& file) {
         test::TempDir::write_file(file, R"({"end_uuid":"u","edges":[],"channel_authorizations":[],"n":1e999})");
       }},
      {"nesting 100,000 deep", true,
       [](const fs::path& file) {
         test::TempDir::write_file(file, R"({"end_uuid":"u","edges":)" + std::string(100000, '[') +
                                             std::string(100000, ']') + R"(,"channel_authorizations":[]})");
       }},
  };
}

TEST(HomeFiles, hostile_files_give_nothing_at_once) {
  for (const auto& reader : readers()) {
    for (const auto& hostile : hostile_files()) {
      if (hostile.json && !reader.json) continue;
      SCOPED_TRACE(reader.name + ", " + hostile.name);
      // A new directory for each pair of reader and file keeps one case's special file out of the
      // next.
      test::TempDir home;
      // The bootstrap pair is complete but for the file under test.
      test::TempDir::write_file(home / std::string(kBootstrapCertFile), "cert");
      test::TempDir::write_file(home / std::string(kBootstrapKeyFile), "key");
      ::chmod((home / std::string(kBootstrapKeyFile)).c_str(), 0600);
      // The name has to be free first, because mkfifo and create_symlink fail on an existing one.
      // For the registration store and the API cache there is nothing to remove, which fs::remove
      // accepts.
      fs::remove(home / reader.file);
      hostile.make(home / reader.file);
      // The reader runs in a child with fixed bounds, and its end is read from the wait status.
      // Exit 0 is the one passing result; a signal or another exit code is reported for this pair,
      // and the loop goes on to the next.
      const int status = test::run_bounded(5, 512 << 20, [&] { return reader.gives_nothing(home.path()); });
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                  : "exit " + std::to_string(WEXITSTATUS(status)));
    }
  }
}

}  // namespace
}  // namespace bm::agent

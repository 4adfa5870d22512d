// Every runner leaves a started program only its standard streams, even when this
// process holds descriptors opened without close-on-exec (as a library may open them).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "common/process_runner.h"
#include "common/spawned_process.h"
#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace bm {
namespace {

const std::string kProbe = std::string(BM_BINARY_DIR) + "/tests/support/descriptor_probe";

TEST(InheritedDescriptors, a_started_program_sees_only_its_standard_streams) {
  UniqueFd file(::open("/dev/null", O_RDONLY));
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file && socket);
  ASSERT_EQ(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC, 0);

  test::TempDir temp;
  const std::string listing = (temp / "fds").string();
  struct Case {
    std::string runner;
    std::function<bool()> run;
  };
  const std::vector<Case> cases = {
      {"run_process", [&] { return run_process({kProbe, "list", listing}).has_value(); }},
      {"spawn_process",
       [&] {
         auto child = spawn_process({kProbe, "list", listing});
         return child && child->wait().has_value();
       }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(listing);
    ASSERT_TRUE(c.run()) << c.runner;
    EXPECT_EQ(test::TempDir::read(listing), "0 1 2") << c.runner;
  }
}

}  // namespace
}  // namespace bm

// The relay's view of the authorizations file: read again whenever it changed, whatever
// the change, and never answered from an earlier read once the file is gone or damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "authorizations_file.h"
#include "support/temp_dir.h"

namespace bm::devedge {
namespace {

// A state.json with one authorization; channels of one length give texts of one size.
std::string state_text(const std::string& channel) {
  return R"({"ends": [], "edges": [], "cert_lifetime_seconds": 60, "channel_authorizations": [)"
         R"({"uuid": ")" + channel + R"(", "client": "a", "resource": "b", "protocol": 6,)"
         R"( "destination_port": null, "channel_name": null}]})";
}

std::string channel_seen(AuthorizationsFile& file) {
  auto state = file.current();
  if (!state) return "error: " + state.error().message;
  return (*state)->channel_authorizations.at(0).uuid;
}

void rewrite_in_place(const std::filesystem::path& path, const std::string& text) {
  std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << text;
}

TEST(AuthorizationsFile, EveryChangeIsSeenAtTheNextLook) {
  struct Case {
    const char* name;
    bool directory;
    bool aged;  // made an hour old before the first read
    void (*change)(const std::filesystem::path& file);
  };
  const Case cases[] = {
      // Within the second of the first read: same size, same inode, same whole-second times.
      {"rewritten in place at once", false, false,
       [](const std::filesystem::path& file) { rewrite_in_place(file, state_text("channel-2")); }},
      // An old time put back by hand: only the change time and content differ.
      {"rewritten with its old time", false, true,
       [](const std::filesystem::path& file) {
         auto old = std::filesystem::last_write_time(file);
         rewrite_in_place(file, state_text("channel-2"));
         std::filesystem::last_write_time(file, old);
       }},
      {"replaced by another file", true, true,
       [](const std::filesystem::path& file) {
         auto other = file.parent_path() / "next.json";
         test::TempDir::write_file(other, state_text("channel-2"));
         std::filesystem::rename(other, file);
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    test::TempDir dir;
    auto file = dir.write(test.directory ? "state.json" : "authorizations.json", state_text("channel-1"));
    if (test.aged)
      std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    AuthorizationsFile authorizations(test.directory ? dir.path().string() : file.string());
    EXPECT_EQ(channel_seen(authorizations), "channel-1");
    EXPECT_EQ(channel_seen(authorizations), "channel-1");
    test.change(file);
    EXPECT_EQ(channel_seen(authorizations), "channel-2");
  }
}

TEST(AuthorizationsFile, AMissingOrDamagedFileFailsUntilItIsBack) {
  test::TempDir dir;
  auto file = dir.write("state.json", state_text("channel-1"));
  AuthorizationsFile authorizations(dir.path().string());
  EXPECT_EQ(channel_seen(authorizations), "channel-1");

  std::filesystem::remove(file);
  EXPECT_TRUE(channel_seen(authorizations).starts_with("error: "));
  test::TempDir::write_file(file, "{ not json");
  EXPECT_TRUE(channel_seen(authorizations).starts_with("error: "));
  test::TempDir::write_file(file, state_text("channel-2"));
  EXPECT_EQ(channel_seen(authorizations), "channel-2");
}

}  // namespace
}  // namespace bm::devedge

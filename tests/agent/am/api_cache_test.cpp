/*
 * Tests the JSON file that caches edges and channel authorizations: its exact text, a save and
 * load round trip, the contents that loading refuses, and saves that fail. Tests that touch the
 * disk work in a temporary directory of their own. Loading yields either a complete cache or
 * nothing, and a failed save reports itself only through the log, which is why one test captures
 * log lines.
 */
#include "agent/am/api_cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "agent/support/captured_log.h"
#include "common/file_read.h"
#include "support/temp_dir.h"

namespace bm::agent {
namespace {

// Only the UUID and port vary between tests. The two end names are left unset, so they are written
// as null.
ChannelAuthorization grant(std::string uuid, std::optional<std::uint16_t> port) {
  return ChannelAuthorization{std::move(uuid), "i", "r", 6, port, "web", std::nullopt, std::nullopt};
}

// The comparison is on exact text: two-space indent, members in a fixed order that is not
// alphabetical, and no newline at the end. Unset optional values appear as null instead of being
// left out.
TEST(ApiCache, written_form) {
  EXPECT_EQ(serialize_cache(ApiCache{}), "{\n  \"edges\": [],\n  \"channel_authorizations\": []\n}");
  EXPECT_EQ(serialize_cache(ApiCache{{EdgeInfo{"e", "https://e:443", "h", 443}}, {grant("c", std::nullopt)}}),
            R"({
  "edges": [
    {
      "uuid": "e",
      "edge_endpoint": "https://e:443",
      "edge_address_or_hostname": "h",
      "edge_port": 443
    }
  ],
  "channel_authorizations": [
    {
      "channel_uuid": "c",
      "initiator_end_uuid": "i",
      "responder_end_uuid": "r",
      "protocol": 6,
      "destination_port": null,
      "channel_name": "web",
      "initiator_end_name": null,
      "responder_end_name": null
    }
  ]
})");
}

TEST(ApiCache, round_trip_is_private_and_whole) {
  test::TempDir dir;
  auto file = dir.path() / "api-cache.json";
  std::vector<EdgeInfo> edges{{"e1", "https://e1:1", "10.0.0.1", 1}, {"e2", "https://e2:2", "h", 2}};
  // One grant has a port and one has none, so both forms of the optional value must survive the
  // file.
  std::vector<ChannelAuthorization> grants{grant("c1", 22), grant("c2", std::nullopt)};
  save_cache(edges, grants, file);
  auto cache = load_cache(file);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->edges, edges);
  EXPECT_EQ(cache->channel_authorizations, grants);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps just the permission bits, as st_mode also holds the file type. Only the owner
  // may read or write the cache.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// One fault refuses the whole file: a missing list, a repeated key, text after the closing brace,
// or a single edge without its other members. Nothing is salvaged from the valid parts.
TEST(ApiCache, unreadable_or_invalid_files_give_no_cache) {
  test::TempDir dir;
  auto file = dir.path() / "api-cache.json";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"only edges", R"({"edges":[]})"},
      {"not json", "edges"},
      {"duplicate key", R"({"edges":[],"edges":[],"channel_authorizations":[]})"},
      {"trailing text", R"({"edges":[],"channel_authorizations":[]} x)"},
      {"one bad element", R"({"edges":[{"uuid":"e"}],"channel_authorizations":[]})"},
      {"not utf-8", "{\"edges\":[],\"channel_authorizations\":[],\"x\":\"\xff\"}"},
  };
  // This must come before the loop, which creates the file.
  EXPECT_FALSE(load_cache(file));  // missing
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // load_cache opens the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_FALSE(load_cache(file)) << c.name;
  }
  // The lists may come in either order. An extra key is no reason to refuse, so in the "not utf-8"
  // case above it is the bad byte that counts.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"x":1,"channel_authorizations":[],"edges":[]})";
  EXPECT_TRUE(load_cache(file)) << "other keys are skipped";
}

TEST(ApiCache, a_failed_write_is_logged_and_keeps_the_old_file) {
  test::TempDir dir;
  auto file = dir.path() / "api-cache.json";
  save_cache({}, {grant("c1", 22)}, file);
  CapturedLog log;
  // Names that are not UTF-8 cannot be serialised.
  save_cache({}, {grant("\xff", 22)}, file);
  // Exactly one line: a serialisation failure does not go on to report a write failure as well.
  EXPECT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages().at(0).starts_with("[BASE WEBTRANSPORT] [ERROR] [---] Failed to serialize cache: "));
  // The parent directory does not exist, so this save gets past serialisation and fails at the
  // file instead.
  save_cache({}, {}, dir.path() / "missing-dir" / "api-cache.json");
  EXPECT_TRUE(log.messages().back().starts_with("[BASE WEBTRANSPORT] [ERROR] [---] Failed to write cache file: "));
  EXPECT_EQ(load_cache(file)->channel_authorizations.size(), 1u);
}

}  // namespace
}  // namespace bm::agent

// Run mode's first fetch against the development Authorization Manager.
#include "agent/core/startup_fetch.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "agent/am/support/dev_auth_manager_process.h"
#include "agent/am/support/registered_end.h"
#include "agent/support/captured_log.h"
#include "support/temp_dir.h"

namespace bm::agent {
namespace {

// The UUIDs of the edges, channels and peers the Authorization Manager lists here.
constexpr const char* kChannelOne = "000000c0-0000-4000-8000-000000000001";
constexpr const char* kChannelTwo = "000000c0-0000-4000-8000-000000000002";
constexpr const char* kEdgeOne = "0000000e-0000-4000-8000-000000000001";
constexpr const char* kPeerEnd = "000000e0-0000-4000-8000-000000000001";
constexpr const char* kPeerTwo = "000000e0-0000-4000-8000-000000000002";


using testing::DevAuthManagerServer;
using testing::DevAuthManagerState;

class StartupFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // One edge and one authorization with this end as initiator are listed before a test body
    // runs, so the first successful fetch finds exactly one entry in each list.
    state_.run({"add-edge", "--name", "edge one", "--address", "127.0.0.1", "--port", "4433", "--uuid", kEdgeOne});
    state_.run({"add-authorization", "--initiator", me_, "--responder", kPeerEnd, "--protocol", "6",
                "--destination-port", "80", "--uuid", kChannelOne});
  }

  // Runs the coroutine to its end on a loop of its own. io.run() returns once no work is left, so
  // the future is ready by then, and get() rethrows whatever the coroutine threw.
  ApiCache fetch(const std::string& endpoint) {
    asio::io_context io;
    auto result = asio::co_spawn(
        io, fetch_startup_lists(*store_, endpoint, home_ / "api-cache.json", NetworkTimeouts{std::chrono::seconds(2), std::chrono::seconds(5)}),
        asio::use_future);
    io.run();
    return result.get();
  }

  testing::RegisteredEnd end_;
  // The references below only give short names to parts of end_. Members are initialised in
  // declaration order, so end_ has to stay above them.
  const DevAuthManagerState& state_ = end_.state;
  const DevAuthManagerServer& server_ = end_.server;
  const test::TempDir& home_ = end_.home;
  std::optional<EndRegistrationManager>& store_ = end_.store;
  const std::string& me_ = end_.uuid;
};

TEST_F(StartupFetch, fetches_both_lists_and_writes_the_cache) {
  ApiCache lists = fetch(server_.endpoint());
  ASSERT_EQ(lists.edges.size(), 1u);
  // The URL is built with the edge's UUID as its host name and the edge's port, while the IP
  // address is kept apart in its own field.
  EXPECT_EQ(lists.edges[0], (EdgeInfo{kEdgeOne, std::string("https://") + kEdgeOne + ":4433", "127.0.0.1", 4433}));
  ASSERT_EQ(lists.channel_authorizations.size(), 1u);
  EXPECT_EQ(lists.channel_authorizations[0].channel_uuid, kChannelOne);
  EXPECT_EQ(lists.channel_authorizations[0].destination_port, 80);
  auto cache = load_cache(home_ / "api-cache.json");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->edges, lists.edges);
  EXPECT_EQ(cache->channel_authorizations, lists.channel_authorizations);
}

TEST_F(StartupFetch, each_list_falls_back_to_the_cache_on_its_own) {
  // Fills the cache with one edge and one authorization, the state that the later fetches are
  // measured against.
  ApiCache first = fetch(server_.endpoint());
  // Only the edge list fails now: the authorizations still come from the server.
  state_.run({"add-authorization", "--initiator", me_, "--responder", kPeerTwo, "--protocol", "17",
              "--destination-port", "53", "--uuid", kChannelTwo});
  {
    // A second server over the same state, which answers 503 for the edge path alone.
    DevAuthManagerServer failing(state_, {"--fail-path", "/api/edge", "--fail-status", "503"});
    CapturedLog log;
    ApiCache mixed = fetch(failing.endpoint());
    EXPECT_EQ(mixed.edges, first.edges);
    // One authorization from SetUp and kChannelTwo. The cache held only the first at this point,
    // so two entries prove that this list came from the server.
    EXPECT_EQ(mixed.channel_authorizations.size(), 2u);
    EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Using cached edge list from file")) << log.text();
    EXPECT_TRUE(log.contains_line(
        "[BASE WEBTRANSPORT] [ERROR] [---] Failed to retrieve edges from Authorization Manager: 503 Service Unavailable"));
  }
  // The Authorization Manager is gone: both lists come from the cache, unchanged.
  CapturedLog log;
  ApiCache cached = fetch("https://127.0.0.1:1");
  EXPECT_EQ(cached.edges, first.edges);
  // The first fetch cached one authorization, so finding two here also shows that the mixed fetch
  // wrote its fresh list back to the cache.
  EXPECT_EQ(cached.channel_authorizations.size(), 2u);
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Using cached channel authorizations from file"));
}

TEST_F(StartupFetch, without_server_or_cache_both_lists_are_empty_and_cached) {
  ApiCache lists = fetch("https://127.0.0.1:1");
  EXPECT_TRUE(lists.edges.empty());
  EXPECT_TRUE(lists.channel_authorizations.empty());
  // The file is written even when both fetches failed and there was nothing to fall back on. The
  // comparison is exact: two spaces of indentation and no newline at the end.
  EXPECT_EQ(test::TempDir::read(home_ / "api-cache.json"), "{\n  \"edges\": [],\n  \"channel_authorizations\": []\n}");
}

}  // namespace
}  // namespace bm::agent

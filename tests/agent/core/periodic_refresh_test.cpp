// The periodic refresh against the development Authorization Manager: its timing, the
// restart after a stored CA change, and list changes reaching the edge list, the
// mapper, the DNS table and the cache.
#include "agent/core/periodic_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "agent/am/list_replies.h"
#include "agent/am/support/registered_end.h"
#include "agent/support/captured_log.h"
#include "support/temp_dir.h"

namespace bm::agent {
namespace {

// The UUIDs of the edges, channels and peers the Authorization Manager lists here.
constexpr const char* kChannelA = "000000c0-0000-4000-8000-00000000000a";
constexpr const char* kChannelB = "000000c0-0000-4000-8000-00000000000b";
constexpr const char* kChannelC = "000000c0-0000-4000-8000-00000000000c";
constexpr const char* kEdgeOne = "0000000e-0000-4000-8000-000000000001";
constexpr const char* kEdgeThree = "0000000e-0000-4000-8000-000000000003";
constexpr const char* kEdgeTwo = "0000000e-0000-4000-8000-000000000002";
constexpr const char* kPeerA = "000000e0-0000-4000-8000-00000000000a";
constexpr const char* kPeerB = "000000e0-0000-4000-8000-00000000000b";
constexpr const char* kPeerC = "000000e0-0000-4000-8000-00000000000c";


using namespace std::chrono_literals;

// Runs against a real server process and shares one set of targets within a test, so later
// refreshes build on what earlier ones left.
class PeriodicRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    end_.state.run({"add-edge", "--name", "edge one", "--address", "127.0.0.1", "--port", "4433", "--uuid", kEdgeOne});
    end_.state.run({"add-edge", "--name", "edge two", "--address", "127.0.0.2", "--port", "4434", "--uuid", kEdgeTwo});
    authorize(kChannelA, kPeerA);
    authorize(kChannelB, kPeerB);
  }

  // This end is the initiator and the peer the responder, so it is the peer that gets a pseudo
  // address and a DNS entry.
  void authorize(const std::string& channel, const std::string& peer) {
    end_.state.run({"add-authorization", "--initiator", end_.uuid, "--responder", peer, "--protocol", "6",
                    "--destination-port", "80", "--uuid", channel});
  }

  // Also used as the initializer of settings_, so it may touch just the members declared before
  // that one. The restart is merely counted here, which lets the test go on after it.
  RefreshSettings settings() {
    return RefreshSettings{.period = 60s,
                           .restart = [this] { ++restarts_; },
                           .cache_file = cache_file(),
                           .timeouts = {2s, 10s}};
  }
  std::filesystem::path cache_file() const { return end_.home / "api-cache.json"; }

  RefreshOutcome refresh(const std::string& endpoint) {
    auto result = asio::co_spawn(io_, refresh_once(*end_.store, endpoint, targets_, settings_), asio::use_future);
    // An io_context that ran out of work stays stopped, and a further run would return at once.
    // Restarting it allows several refreshes in one test.
    io_.restart();
    io_.run();
    // The future is ready once run has returned; an exception thrown in the coroutine comes out
    // here.
    return result.get();
  }

  // Copies the list through a coroutine on io_, so it must not be called while io_ is running.
  std::vector<EdgeInfo> shared_edges() {
    auto result = asio::co_spawn(io_, copy_edges(targets_.edges), asio::use_future);
    io_.restart();
    io_.run();
    return result.get();
  }

  // Every end the mapper numbers resolves to its pseudo address, and nothing else does.
  void expect_dns_follows_mapper(const std::vector<std::string>& gone) {
    auto addresses = targets_.mapper.get_uuid_and_pseudo_ip_address_maps();
    // With an empty map the loop below would check nothing and pass.
    EXPECT_FALSE(addresses.empty());
    for (const auto& [end_uuid, address] : addresses) {
      EXPECT_EQ(targets_.dns_table.resolve(end_uuid), asio::ip::address(asio::ip::address_v4(address.to_uint32())))
          << end_uuid;
    }
    for (const auto& name : gone) EXPECT_EQ(targets_.dns_table.resolve(name), std::nullopt) << name;
  }

  // Searches for a part of a line, for messages that must be absent in whatever form they are
  // written.
  static bool mentions(const CapturedLog& log, const std::string& text) {
    return log.text().find(text) != std::string::npos;
  }

  testing::RegisteredEnd end_;
  // Declared before targets_, whose edge list takes its executor, and so destroyed after it.
  asio::io_context io_;
  int restarts_ = 0;
  RefreshSettings settings_ = settings();
  // Starts with no edges and no authorizations, which makes both lists count as changed at the
  // first refresh.
  RefreshTargets targets_{make_shared_edge_list(io_.get_executor(), {}),
                          ChannelMapper::with_base_address(*Ipv4Address::parse("172.21.0.0")), DnsServer()};
};

TEST_F(PeriodicRefresh, first_refresh_comes_one_period_after_start_and_a_ca_change_restarts_after_its_write) {
  end_.state.run({"rotate-ca"});
  // The order matters to the comparison below: the rotated certificates come first, the previous
  // CA after them.
  const std::string bundle = end_.state.file("rotated-ca-certs.pem") + end_.state.file("ca-cert.pem");
  const auto period = 400ms;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration restart_after{};
  std::optional<std::string> ca_at_restart;
  RefreshSettings quick = settings();
  quick.period = period;
  // Reads the stored registration at the moment of the restart, not after the run. A restart asked
  // for before the new CA was written would still find the old one here.
  quick.restart = [&] {
    restart_after = std::chrono::steady_clock::now() - started;
    ca_at_restart = end_.stored().ca_cert_pem;
    ++restarts_;
  };
  // The task gets a clone of the store. The callback refers to locals of this test, which holds
  // because run below does not return before the task has ended.
  asio::co_spawn(io_, periodic_refresh(end_.store->clone(), end_.server.endpoint(), targets_, quick), asio::detached);
  io_.run();  // returns once the task has asked for the restart

  EXPECT_EQ(restarts_, 1);
  // Just the lower bound is checked; a busy machine may come later, but a refresh right at the
  // start would fail.
  EXPECT_GE(restart_after, period);
  EXPECT_EQ(ca_at_restart, bundle);
  // The restart comes before the certificate check and the list refresh of that tick.
  for (const auto& request : end_.state.requests()) {
    EXPECT_NE(request["method"], "PUT");
    EXPECT_FALSE(request["target"].get<std::string>().starts_with("/api/edge")) << request;
    EXPECT_FALSE(request["target"].get<std::string>().starts_with("/api/channel-authorization")) << request;
  }
  EXPECT_TRUE(shared_edges().empty());
}

// The four steps build on one another: fill the lists, see them reordered, swap one peer, add one
// edge. Their order cannot be changed.
TEST_F(PeriodicRefresh, list_changes_reach_edges_mapper_dns_and_cache_and_a_reorder_writes_nothing) {
  {
    SCOPED_TRACE("first refresh: both lists are new");
    CapturedLog log;
    EXPECT_EQ(refresh(end_.server.endpoint()), RefreshOutcome::Continue);
    EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [INFO] [---] Edge list changed, updating cached edges"));
    EXPECT_TRUE(log.contains_line(
        "[BASE WEBTRANSPORT] [INFO] [---] Channel authorizations changed, remapping pseudo IP addresses"));
    EXPECT_EQ(shared_edges().size(), 2u);
    EXPECT_EQ(targets_.mapper.get_all_authorizations().size(), 2u);
    expect_dns_follows_mapper({});
    auto cache = load_cache(cache_file());
    ASSERT_TRUE(cache);
    EXPECT_TRUE(edges_equal(cache->edges, shared_edges()));
    EXPECT_EQ(cache->channel_authorizations.size(), 2u);
  }
  {
    SCOPED_TRACE("the same lists in another order");
    // With the cache gone, its mere existence after the refresh would show that something was
    // written.
    std::filesystem::remove(cache_file());
    auto edges = shared_edges();
    std::reverse(edges.begin(), edges.end());
    // The local copies are reversed rather than the lists of the server, so the next reply has the
    // same entries in another order.
    targets_.edges = make_shared_edge_list(io_.get_executor(), edges);
    auto authorizations = targets_.mapper.get_all_authorizations();
    std::reverse(authorizations.begin(), authorizations.end());
    targets_.mapper.update_authorizations(authorizations);
    CapturedLog log;
    EXPECT_EQ(refresh(end_.server.endpoint()), RefreshOutcome::Continue);
    EXPECT_FALSE(mentions(log, "Edge list changed")) << log.text();
    EXPECT_FALSE(mentions(log, "Channel authorizations changed")) << log.text();
    EXPECT_FALSE(std::filesystem::exists(cache_file()));
  }
  {
    SCOPED_TRACE("an end leaves and another comes");
    // One leaves and one comes, so the count stays at two and a comparison of sizes alone would
    // miss the change.
    end_.state.run({"remove-authorization", "--uuid", kChannelA});
    authorize(kChannelC, kPeerC);
    const auto edges_before = shared_edges();
    CapturedLog log;
    EXPECT_EQ(refresh(end_.server.endpoint()), RefreshOutcome::Continue);
    EXPECT_FALSE(mentions(log, "Edge list changed")) << log.text();
    EXPECT_TRUE(log.contains_line(
        "[BASE WEBTRANSPORT] [INFO] [---] Channel authorizations changed, remapping pseudo IP addresses"));
    EXPECT_EQ(shared_edges(), edges_before);
    // Updating the table must also drop the peer that left, or its name would go on resolving to
    // an address that may since belong to another end.
    expect_dns_follows_mapper({kPeerA});
    EXPECT_TRUE(targets_.dns_table.resolve(kPeerC));
    auto cache = load_cache(cache_file());
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->edges, edges_before);
    EXPECT_TRUE(channel_authorizations_equal(cache->channel_authorizations, targets_.mapper.get_all_authorizations()));
  }
  {
    SCOPED_TRACE("an edge comes");
    end_.state.run({"add-edge", "--name", "edge three", "--address", "127.0.0.3", "--port", "4435", "--uuid", kEdgeThree});
    CapturedLog log;
    EXPECT_EQ(refresh(end_.server.endpoint()), RefreshOutcome::Continue);
    EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [INFO] [---] Edge list changed, updating cached edges"));
    EXPECT_FALSE(mentions(log, "Channel authorizations changed")) << log.text();
    EXPECT_EQ(shared_edges().size(), 3u);
    auto cache = load_cache(cache_file());
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->edges.size(), 3u);
    // The cache holds both lists, so a write caused by the edges has to carry the unchanged
    // authorizations along.
    EXPECT_EQ(cache->channel_authorizations.size(), 2u);
  }
}

TEST_F(PeriodicRefresh, lists_that_cannot_be_fetched_keep_the_data_and_the_cache) {
  // Fills the targets and the cache from the working server first, so there is something to keep.
  EXPECT_EQ(refresh(end_.server.endpoint()), RefreshOutcome::Continue);
  const auto edges = shared_edges();
  const auto authorizations = targets_.mapper.get_all_authorizations();
  const std::string cache = test::TempDir::read(cache_file());
  // Makes the server's list differ from the local one. Without a difference, data that was kept
  // and data that was refreshed would look the same.
  end_.state.run({"remove-authorization", "--uuid", kChannelA});

  // A second server on the same state that answers everything under /api/ with 503.
  testing::DevAuthManagerServer failing(end_.state, {"--fail-path", "/api/", "--fail-status", "503"});
  CapturedLog log;
  // A failed fetch does not ask for a restart; the outcome is the same as after a good refresh.
  EXPECT_EQ(refresh(failing.endpoint()), RefreshOutcome::Continue);
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Failed to refresh edges, keeping cached data"));
  EXPECT_TRUE(log.contains_line(
      "[BASE WEBTRANSPORT] [WARN] [---] Failed to refresh channel authorizations, keeping cached data"));
  EXPECT_EQ(shared_edges(), edges);
  EXPECT_TRUE(channel_authorizations_equal(targets_.mapper.get_all_authorizations(), authorizations));
  // The authorization of this peer is already gone on the server, so its name resolves just
  // because the old data was kept.
  EXPECT_TRUE(targets_.dns_table.resolve(kPeerA));
  // Compared as raw text, so even a cache with the same entries in another layout would be
  // noticed.
  EXPECT_EQ(test::TempDir::read(cache_file()), cache);
}

}  // namespace
}  // namespace bm::agent

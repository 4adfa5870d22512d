#include "agent/core/run_mode.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "agent/support/captured_log.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;

struct StopRun {};

// Records every step in order; the edge sessions return the outcomes it is given.
class FakeBackend final : public RunModeBackend {
 public:
  std::vector<std::string> calls;
  int polls_until_registered = 0;
  std::vector<Result<void>> session_outcomes;
  std::vector<std::size_t> sessions_left;
  std::vector<std::size_t> streams_left;

  bool read_registration() override {
    calls.push_back("read_registration");
    return polls_until_registered-- <= 0;
  }
  asio::awaitable<void> fetch_lists() override {
    calls.push_back("fetch_lists");
    co_return;
  }
  EndConfig load_configuration() override {
    calls.push_back("load_configuration");
    return shared::default_end_config();
  }
  asio::awaitable<void> start_services(const EndConfig&) override {
    calls.push_back("start_services");
    co_return;
  }
  void open_packet_device(const EndConfig&) override { calls.push_back("open_packet_device"); }
  asio::awaitable<Result<void>> run_edge_session() override {
    calls.push_back("run_edge_session");
    auto outcome = session_outcomes.at(attempts_++);
    co_return outcome;
  }
  asio::awaitable<std::size_t> clear_channel_sessions() override {
    calls.push_back("clear_channel_sessions");
    co_return sessions_left.at(attempts_ - 1);
  }
  asio::awaitable<std::size_t> clear_pending_streams() override {
    calls.push_back("clear_pending_streams");
    co_return streams_left.at(attempts_ - 1);
  }
  void close_packet_device() override { calls.push_back("close_packet_device"); }

 private:
  std::size_t attempts_ = 0;
};

// Virtual time: records each pause and ends the run after a number of them.
class FakeSleeper final : public Sleeper {
 public:
  FakeSleeper(FakeBackend& backend, std::size_t stop_after) : backend_(backend), stop_after_(stop_after) {}
  std::vector<std::chrono::milliseconds> sleeps;
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    backend_.calls.push_back("sleep " + std::to_string(d.count()));
    sleeps.push_back(d);
    if (sleeps.size() >= stop_after_) throw StopRun{};
    co_return;
  }

 private:
  FakeBackend& backend_;
  std::size_t stop_after_;
};

void run(FakeBackend& backend, FakeSleeper& sleeper) {
  asio::io_context io;
  auto done = asio::co_spawn(io, run_agent(backend, sleeper), asio::use_future);
  io.run();
  EXPECT_THROW(done.get(), StopRun);
}

TEST(RunMode, waits_for_registration_polling_every_five_seconds) {
  level_setting(LogArea::BaseWebTransport) = 1;
  CapturedLog log;
  FakeBackend backend;
  backend.polls_until_registered = 2;
  FakeSleeper sleeper(backend, 2);
  run(backend, sleeper);
  level_setting(LogArea::BaseWebTransport) = 2;
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"read_registration", "sleep 5000", "read_registration", "sleep 5000"}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>(
                                2, "[BASE WEBTRANSPORT] [DEBUG] [---] End is not registered yet — waiting for registration...")));
}

TEST(RunMode, starts_up_in_order_then_cleans_up_and_pauses_between_attempts) {
  CapturedLog log;
  FakeBackend backend;
  backend.session_outcomes = {fail("edge went away"), Result<void>{}};
  backend.sessions_left = {3, 0};
  backend.streams_left = {0, 2};
  FakeSleeper sleeper(backend, 4);  // the 4th pause ends the run, inside the second pause pair
  run(backend, sleeper);
  EXPECT_EQ(backend.calls, (std::vector<std::string>{
                               "read_registration", "fetch_lists", "load_configuration", "start_services",
                               "open_packet_device",
                               // first attempt
                               "run_edge_session", "clear_channel_sessions", "clear_pending_streams",
                               "close_packet_device", "sleep 5000", "sleep 1000", "open_packet_device",
                               // second attempt
                               "run_edge_session", "clear_channel_sessions", "clear_pending_streams",
                               "close_packet_device", "sleep 5000", "sleep 1000"}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[BASE WEBTRANSPORT] [WARN] [---] Error in establish_and_keep_connection: edge went away",
                                "[BASE WEBTRANSPORT] [INFO] [---] Cleared 3 stale channel sessions",
                                "[BASE WEBTRANSPORT] [INFO] [---] Reconnecting to the Edge ...",
                                // a successful session is not logged; 0 sessions still are
                                "[BASE WEBTRANSPORT] [INFO] [---] Cleared 0 stale channel sessions",
                                "[BASE WEBTRANSPORT] [INFO] [---] Cleared 2 stale pending bi-streams",
                                "[BASE WEBTRANSPORT] [INFO] [---] Reconnecting to the Edge ..."}));
}

}  // namespace
}  // namespace bm::agent

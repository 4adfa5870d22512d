#pragma once
// The development edge relay as a child process, with identities for it and two ends
// issued by the development Authorization Manager's CA, and test ends that connect to
// it with the project's WebTransport client.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/am/support/dev_auth_manager_process.h"
#include "agent/control/control_protocol.h"
#include "agent/tls/tls_configs.h"
#include "quic/quic_fixture.h"
#include "support/child_process.h"
#include "webtransport/client.h"

namespace bm::devedge::test {

using namespace std::chrono_literals;

inline constexpr const char* kEdgeUuid = "5e1d0c0a-0b0c-4d0e-8f00-000000000e0e";
inline constexpr const char* kEndA = "a1a1a1a1-0000-4000-8000-00000000000a";
inline constexpr const char* kEndB = "b2b2b2b2-0000-4000-8000-00000000000b";
inline constexpr const char* kChannelAtoB = "c3c3c3c3-0000-4000-8000-0000000000ab";
inline constexpr const char* kBearer = "Dev_Bearer_Txt";

// A state directory with certificates for the edge and ends A and B and one channel
// authorization: A may open kChannelAtoB towards B.
class EdgeWorld {
 public:
  EdgeWorld();
  const agent::testing::DevAuthManagerState& state() const { return state_; }
  // Certificate, key and the CA of a UUID issued here.
  agent::EndTlsMaterial material(const std::string& uuid) const;
  std::string cert_file(const std::string& uuid) const;
  std::string key_file(const std::string& uuid) const;
  // A copy of state.json under another name, for the relay's file form.
  std::string authorizations_file() const;

 private:
  agent::testing::DevAuthManagerState state_;
};

class DevEdgeProcess {
 public:
  // Authorizations come from the world's state directory unless a file is given.
  DevEdgeProcess(const EdgeWorld& world, std::vector<std::string> extra_args = {}, std::string authorizations = {});
  std::string url() const;
  int port() const { return port_; }
  std::string log() const;
  // True once the relay's log holds text, false when it does not within the time given.
  asio::awaitable<bool> wait_for_log(std::string text, std::chrono::milliseconds within = 5s) const;

 private:
  std::string log_path_;
  std::unique_ptr<bm::test::ChildProcess> process_;
  int port_ = 0;
};

// An end connected to the relay: its session, the control stream the relay opened and
// the control messages read from it.
class TestEnd {
 public:
  TestEnd(bm::test::Loop& loop, agent::EndTlsMaterial material);

  // Connects; fails when the session is not established.
  asio::awaitable<Result<void>> connect(std::string url);
  // The first stream the relay opens, within the time given.
  asio::awaitable<Result<void>> accept_control(std::chrono::milliseconds within = 5s);
  asio::awaitable<void> send(std::string message);
  // The next control message, or none within the time given.
  asio::awaitable<std::optional<std::string>> next_message(std::chrono::milliseconds within = 5s);

  webtransport::Session session;
  webtransport::Stream control;

 private:
  std::shared_ptr<webtransport::Client> client_;
  agent::ControlFramer framer_;
  std::deque<std::string> messages_;
};

// The result of an operation, or none when it does not complete within the time given.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

// Reads exactly `size` bytes, or fails.
asio::awaitable<Result<std::string>> read_exactly(webtransport::Stream stream, std::size_t size);

}  // namespace bm::devedge::test

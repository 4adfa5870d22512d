/*
 * Forwards the calls on a connection handle to the shared ConnectionState. Waiting calls wrap the
 * state's method in an operation, which run_on_strand starts on the endpoint's strand, and the
 * coroutine resumes with the result; sending a datagram and closing go to the endpoint's run and
 * return no result. The other methods use the state directly. A default-constructed handle has no
 * state, so these calls need one that tests true.
 */
#include "quic/connection.h"

#include <fmt/format.h>

#include "quic/connection_state.h"

namespace bm::quic {

std::string CloseInfo::text() const {
  std::string who = by_peer ? "closed by peer" : "closed";
  switch (kind) {
    case Kind::Application:
      return fmt::format("{}: application error {} ({})", who, code, reason);
    case Kind::Transport:
      return fmt::format("{}: transport error {} ({})", who, code, reason);
    case Kind::IdleTimeout:
      return "closed: idle time-out";
    case Kind::StatelessReset:
      return "closed by peer: stateless reset (the peer no longer knows the connection)";
    case Kind::PeerUnreachable:
      return "closed: the peer's host refuses its datagrams (port unreachable)";
    case Kind::Handshake:
      // Without a reason the code stands in: code 5 gives "handshake failed: error 5".
      return fmt::format("handshake failed: {}", reason.empty() ? fmt::format("error {}", code) : reason);
    // Leaves the switch for the shared return below, which names no peer even when by_peer is set.
    case Kind::Local:
      break;
  }
  return fmt::format("closed locally: code {} ({})", code, reason);
}

Connection::Connection(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}

namespace {

// Takes the state by value: the coroutine frame then keeps it alive even if the Connection that
// started it is destroyed while waiting.
asio::awaitable<Result<Stream>> stream_op(std::shared_ptr<ConnectionState> state, bool bidirectional, bool open) {
  auto operation = [state, bidirectional, open](Completion<Result<Stream>> done, const CancelHook& hook) mutable {
    if (open) {
      state->open_stream(bidirectional, std::move(done), hook);
    } else {
      state->accept_stream(bidirectional, std::move(done), hook);
    }
  };
  auto stream = co_await run_on_strand<Result<Stream>>(state->endpoint, std::move(operation));
  co_return stream;
}

}  // namespace

asio::awaitable<Result<Stream>> Connection::open_bi() { return stream_op(state_, true, true); }
asio::awaitable<Result<Stream>> Connection::open_uni() { return stream_op(state_, false, true); }
asio::awaitable<Result<Stream>> Connection::accept_bi() { return stream_op(state_, true, false); }
asio::awaitable<Result<Stream>> Connection::accept_uni() { return stream_op(state_, false, false); }

void Connection::send_datagram(std::vector<std::uint8_t> payload) {
  state_->endpoint->run(
      [state = state_, payload = std::move(payload)]() mutable { state->queue_datagram(std::move(payload)); });
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::receive_datagram() {
  // The body reads the member only once it is awaited, so the handle must live until then; the
  // copy serves the rest.
  auto state = state_;
  auto receive = [state](Completion<Result<std::vector<std::uint8_t>>> done, const CancelHook& hook) mutable {
    state->receive_datagram(std::move(done), hook);
  };
  auto datagram =
      co_await run_on_strand<Result<std::vector<std::uint8_t>>>(state->endpoint, std::move(receive));
  co_return datagram;
}

void Connection::close(std::uint64_t error_code, std::string reason) {
  state_->endpoint->run([state = state_, error_code, reason = std::move(reason)] { state->close(error_code, reason); });
}

asio::awaitable<CloseInfo> Connection::closed() {
  auto state = state_;
  // Takes no CancelHook, so run_on_strand calls it with the completion alone and cancelling has
  // nothing to fire.
  auto wait = [state](Completion<CloseInfo> done) mutable { state->wait_closed(std::move(done)); };
  auto info = co_await run_on_strand<CloseInfo>(state->endpoint, std::move(wait));
  co_return info;
}

bool Connection::is_closed() const { return state_->closed; }

Stream Connection::take_first_flight_stream() const {
  // The exchange lets one caller through, even among threads, and counts as taken even if the
  // stream is absent.
  if (state_->first_flight_stream_taken.exchange(true)) return {};
  auto stream = state_->first_flight_stream.lock();
  return stream ? Stream(std::move(stream)) : Stream{};
}
asio::any_io_executor Connection::executor() const { return state_->endpoint->strand; }
std::vector<Der> Connection::peer_certificates() const { return state_->peer_chain; }
std::string Connection::server_name() const { return state_->server_name; }
std::string Connection::alpn() const { return state_->alpn; }
bool Connection::resumed() const { return state_->resumed; }
asio::ip::udp::endpoint Connection::remote_endpoint() const { return state_->remote; }

}  // namespace bm::quic

#include "webtransport/session.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "webtransport/error_codes.h"
#include "webtransport/event_signal.h"
#include "webtransport/http3_connection.h"
#include "webtransport/http3_frame.h"
#include "webtransport/varint.h"

namespace bm::webtransport {
namespace {

// How long a closing side waits for the peer to end its side of the CONNECT stream.
constexpr std::chrono::seconds kCloseGrace{2};

}  // namespace

struct SessionState : std::enable_shared_from_this<SessionState> {
  SessionState(std::shared_ptr<Http3Connection> connection, quic::Stream stream)
      : h3(std::move(connection)),
        connect_stream(std::move(stream)),
        id(static_cast<std::uint64_t>(this->connect_stream.id())),
        streams(h3->session_streams(id)),
        ended(h3->executor()) {}

  ~SessionState() {
    // Only when its tasks were dropped unrun (their loop has gone): nobody can end the
    // session any more.
    if (!finished.load()) h3->quic().close(h3_error::kNoError, "");
  }

  // Marks the session ended once: refuses its streams and closes the connection, which
  // carries only this session.
  void finish(SessionClose how) {
    if (finished.exchange(true)) return;
    {
      std::lock_guard lock(mutex);
      close_info = std::move(how);
    }
    h3->end_session(id);
    h3->quic().close(h3_error::kNoError, "");
    // Last: a waiter may resume right here and let go of the session.
    ended.fire();
  }

  // Ends our side of the CONNECT stream once, with a close capsule when one is given.
  // (A pointer: g++ 12 destroys a braced temporary argument of a coroutine call twice.)
  asio::awaitable<Result<void>> end_our_side(const SessionClose* close) {
    if (sent_fin.exchange(true)) co_return Result<void>{};
    if (close) {
      {
        std::lock_guard lock(mutex);
        if (!close_capsule) close_capsule = *close;
      }
      Bytes frame;
      append_frame(frame, frame_type::kData, close_session_capsule(*close));
      if (auto written = co_await connect_stream.write(frame); !written) co_return written;
    }
    co_return co_await connect_stream.finish();
  }

  // Ends the session once the peer has ended its side too, or after the grace; started
  // once, when our side ends.
  void start_grace();

  std::shared_ptr<Http3Connection> h3;
  quic::Stream connect_stream;
  std::uint64_t id;
  std::shared_ptr<SessionStreams> streams;
  EventSignal ended;
  std::atomic<bool> finished{false};
  std::atomic<bool> sent_fin{false};
  std::atomic<bool> grace_started{false};
  std::mutex mutex;
  SessionClose close_info;
  // The first close capsule sent or received: how the session ended.
  std::optional<SessionClose> close_capsule;
};

namespace {

// Reads the peer's side of the CONNECT stream: a close capsule or the stream's end
// ends the session. Holds the session weakly, so dropping every handle still closes it.
asio::awaitable<void> watch_connect_stream(std::weak_ptr<SessionState> weak, quic::Stream stream,
                                           ConnectStreamReader reader, std::vector<ConnectStreamEvent> pending) {
  std::array<std::uint8_t, 4096> buffer{};
  auto handle = [&](std::vector<ConnectStreamEvent>& events) -> asio::awaitable<void> {
    for (auto& event : events) {
      auto* close = std::get_if<SessionClose>(&event);
      if (!close) continue;  // drain requests change nothing: one session per connection
      if (auto state = weak.lock()) {
        {
          std::lock_guard lock(state->mutex);
          if (!state->close_capsule) state->close_capsule = *close;
        }
        co_await state->end_our_side(nullptr);
      }
    }
  };
  co_await handle(pending);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    auto state = weak.lock();
    if (!state) co_return;
    if (!n || *n == 0) {
      SessionClose how;
      {
        std::lock_guard lock(state->mutex);
        // A capsule of code 0 without a reason says how too: the failed read only
        // means the peer closed the connection before its FIN reached us.
        if (state->close_capsule) {
          how = *state->close_capsule;
        } else if (!n) {
          how.reason = n.error().message;
        }
      }
      if (n && !reader.at_boundary()) {
        state->h3->close_with({h3_error::kMessageError, "CONNECT stream ended inside a capsule"});
      }
      state->finish(std::move(how));
      co_return;
    }
    auto events = reader.feed(ByteView(buffer.data(), *n));
    if (!events) {
      state->h3->close_with(events.error());
      state->finish({0, events.error().message});
      co_return;
    }
    state.reset();
    co_await handle(*events);
  }
}

// Holds the session until it has ended, so that closing the connection cannot cut off
// what we sent on the CONNECT stream (the answer, a close capsule) before it arrives.
asio::awaitable<void> finish_after_grace(std::shared_ptr<SessionState> state) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kCloseGrace);
  co_await (state->ended.wait() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  SessionClose how;
  {
    std::lock_guard lock(state->mutex);
    how = state->close_capsule.value_or(SessionClose{0, "peer did not end the session in time"});
  }
  state->finish(std::move(how));
}

asio::awaitable<void> end_our_side(std::shared_ptr<SessionState> state) {
  const Result<void> ended = co_await state->end_our_side(nullptr);
  (void)ended;  // a connection that has gone ends the session anyway
}

// A connection that ends, for whatever reason, ends its session.
asio::awaitable<void> watch_connection(std::weak_ptr<SessionState> weak, quic::Connection connection) {
  const quic::CloseInfo info = co_await connection.closed();
  if (auto state = weak.lock()) {
    SessionClose how;
    {
      std::lock_guard lock(state->mutex);
      how = state->close_capsule.value_or(SessionClose{0, info.text()});
    }
    state->finish(std::move(how));
  }
}

asio::awaitable<Result<Stream>> receive(StreamQueue* queue) {
  if (!queue) co_return fail("session has ended");
  auto [ec, stream] = co_await queue->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("session has ended");
  co_return std::move(stream);
}

}  // namespace

void SessionState::start_grace() {
  if (grace_started.exchange(true)) return;
  asio::co_spawn(h3->executor(), finish_after_grace(shared_from_this()), asio::detached);
}

struct Session::Handle {
  explicit Handle(std::shared_ptr<SessionState> session) : state(std::move(session)) {}
  ~Handle() {
    // The application let go of an open session: it ends our side without a capsule.
    if (state->finished.load()) return;
    state->start_grace();
    asio::co_spawn(state->h3->executor(), end_our_side(state), asio::detached);
  }
  std::shared_ptr<SessionState> state;
};

Session::Session(std::shared_ptr<SessionState> state) : handle_(std::make_shared<Handle>(std::move(state))) {}

SessionState& Session::state() const { return *handle_->state; }

Session Session::start(std::shared_ptr<Http3Connection> connection, quic::Stream connect_stream,
                       ConnectStreamReader reader, std::vector<ConnectStreamEvent> pending) {
  auto executor = connection->executor();
  auto state = std::make_shared<SessionState>(std::move(connection), connect_stream);
  if (!state->streams) state->finish({0, "session was refused before"});
  asio::co_spawn(executor, watch_connect_stream(state, std::move(connect_stream), std::move(reader), std::move(pending)),
                 asio::detached);
  asio::co_spawn(executor, watch_connection(state, state->h3->quic()), asio::detached);
  return Session(std::move(state));
}

std::uint64_t Session::id() const { return state().id; }

asio::awaitable<Result<Stream>> Session::accept_bi() {
  co_return co_await receive(state().streams ? &state().streams->bidi : nullptr);
}

asio::awaitable<Result<Stream>> Session::accept_uni() {
  co_return co_await receive(state().streams ? &state().streams->uni : nullptr);
}

asio::awaitable<Result<Stream>> Session::open_bi() {
  if (is_closed()) co_return fail("session has ended");
  co_return co_await state().h3->open_session_stream(state().id, true);
}

asio::awaitable<Result<Stream>> Session::open_uni() {
  if (is_closed()) co_return fail("session has ended");
  co_return co_await state().h3->open_session_stream(state().id, false);
}

void Session::send_datagram(ByteView payload) {
  Bytes datagram;
  append_varint(datagram, state().id / 4);
  append(datagram, payload);
  state().h3->quic().send_datagram(std::move(datagram));
}

asio::awaitable<Result<Bytes>> Session::receive_datagram() {
  for (;;) {
    auto datagram = co_await state().h3->quic().receive_datagram();
    if (!datagram) co_return std::unexpected(datagram.error());
    ByteReader reader(*datagram);
    auto quarter_stream_id = reader.varint();
    if (!quarter_stream_id) {
      state().h3->close_with({h3_error::kDatagramError, "datagram without a stream id"});
      co_return fail("peer sent a malformed datagram");
    }
    // One session per connection: a datagram for another stream has nobody to go to.
    if (*quarter_stream_id != state().id / 4) continue;
    co_return Bytes(reader.rest().begin(), reader.rest().end());
  }
}

asio::awaitable<Result<void>> Session::close(std::uint32_t code, std::string reason) {
  if (is_closed()) co_return Result<void>{};
  const SessionClose how{code, std::move(reason)};
  auto sent = co_await state().end_our_side(&how);
  state().start_grace();
  co_return sent;
}

asio::awaitable<SessionClose> Session::closed() {
  co_await state().ended.wait();
  std::lock_guard lock(state().mutex);
  co_return state().close_info;
}

bool Session::is_closed() const { return state().finished.load(); }

std::vector<Der> Session::peer_certificates() const { return state().h3->quic().peer_certificates(); }

quic::Connection Session::connection() const { return state().h3->quic(); }

asio::awaitable<Result<HeadersRead>> read_headers(quic::Stream& stream, ConnectStreamReader& reader,
                                                  Http3Connection& connection, Bytes already_read) {
  std::array<std::uint8_t, 4096> buffer{};
  ByteView data = already_read;
  for (;;) {
    auto events = reader.feed(data);
    if (!events) {
      connection.close_with(events.error());
      co_return fail(events.error().message);
    }
    if (!events->empty()) {
      HeadersRead out{std::get<HeaderFields>(events->front()), {}};
      out.later_events.assign(std::make_move_iterator(events->begin() + 1), std::make_move_iterator(events->end()));
      co_return out;
    }
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail("stream ended before its HEADERS");
    data = ByteView(buffer.data(), *n);
  }
}

}  // namespace bm::webtransport

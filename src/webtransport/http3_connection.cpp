#include "webtransport/http3_connection.h"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include "webtransport/control_stream.h"
#include "webtransport/error_codes.h"
#include "webtransport/stream_header.h"

namespace bm::webtransport {
namespace {

// Request streams waiting for the server to read them; more than this is a flood.
constexpr std::size_t kMaxQueuedRequests = 16;
// Sessions whose streams may wait for their CONNECT at the same time.
constexpr std::size_t kMaxPendingSessions = 16;
// Streams a session may have waiting to be accepted; the peer's stream limit bounds it.
constexpr std::size_t kMaxQueuedStreams = 1024;

struct Preface {
  StreamPreface header;
  Bytes rest;  // bytes read past the header
};

// Reads until the stream's first bytes form a complete header.
template <class Parse>
asio::awaitable<Result<Preface>> read_preface(quic::Stream& stream, Parse parse) {
  Bytes data;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    if (auto header = parse(ByteView(data))) {
      co_return Preface{*header, Bytes(data.begin() + static_cast<std::ptrdiff_t>(header->length), data.end())};
    }
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail("stream ended before its header");
    data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

void refuse_stream(quic::Stream& stream, std::uint64_t code) {
  stream.stop_sending(code);
  if (stream.is_bidirectional()) stream.reset(code);
}

}  // namespace

SessionStreams::SessionStreams(const asio::any_io_executor& executor)
    : bidi(executor, kMaxQueuedStreams), uni(executor, kMaxQueuedStreams) {}

Http3Connection::Http3Connection(quic::Connection connection, Role role, asio::any_io_executor executor)
    : connection_(std::move(connection)),
      role_(role),
      executor_(executor),
      settings_arrived_(executor),
      requests_(executor, kMaxQueuedRequests) {}

asio::awaitable<Result<std::shared_ptr<Http3Connection>>> Http3Connection::start(quic::Connection connection,
                                                                                  Role role) {
  // The connection's tasks run where its work runs: their stream operations then
  // complete in place, with no hand-off to another thread and back. A session's set-up
  // goes through several of them one after the other.
  auto executor = connection.executor();
  auto self = std::make_shared<Http3Connection>(std::move(connection), role, executor);
  // A server sent its control stream with its first flight (Server::create asks for it).
  self->control_stream_ = self->connection_.take_first_flight_stream();
  if (!self->control_stream_) {
    auto control = co_await self->connection_.open_uni();
    if (!control) co_return std::unexpected(control.error());
    const Bytes preface = control_stream_preface();
    if (auto written = co_await control->write(preface); !written) co_return std::unexpected(written.error());
    // Our control stream stays open as long as the connection.
    self->control_stream_ = std::move(*control);
  }
  asio::co_spawn(executor, self->accept_uni_streams(), asio::detached);
  asio::co_spawn(executor, self->accept_bi_streams(), asio::detached);
  asio::co_spawn(executor, self->watch_close(), asio::detached);
  co_return self;
}

asio::awaitable<Result<Settings>> Http3Connection::peer_settings() {
  co_await settings_arrived_.wait();
  std::lock_guard lock(mutex_);
  if (!peer_settings_) co_return fail("connection ended before the peer's SETTINGS arrived");
  co_return *peer_settings_;
}

asio::awaitable<Result<RequestStream>> Http3Connection::next_request() {
  auto [ec, request] = co_await requests_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("connection closed");
  co_return std::move(request);
}

std::shared_ptr<SessionStreams> Http3Connection::session_streams(std::uint64_t session_id) {
  std::lock_guard lock(mutex_);
  if (ended_sessions_.contains(session_id)) return nullptr;
  auto& streams = sessions_[session_id];
  if (!streams) streams = std::make_shared<SessionStreams>(executor_);
  return streams;
}

void Http3Connection::end_session(std::uint64_t session_id) {
  std::shared_ptr<SessionStreams> streams;
  {
    std::lock_guard lock(mutex_);
    ended_sessions_.insert(session_id);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) {
      streams = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (!streams) return;
  streams->bidi.close();
  streams->uni.close();
}

asio::awaitable<Result<Stream>> Http3Connection::open_session_stream(std::uint64_t session_id, bool bidi) {
  Result<quic::Stream> stream = fail("not opened");
  if (bidi) {
    stream = co_await connection_.open_bi();
  } else {
    stream = co_await connection_.open_uni();
  }
  if (!stream) co_return std::unexpected(stream.error());
  const Bytes header = bidi ? bidi_stream_header(session_id) : uni_stream_header(session_id);
  if (auto written = co_await stream->write(header); !written) co_return std::unexpected(written.error());
  co_return Stream(std::move(*stream), {});
}

void Http3Connection::close_with(const ProtocolError& error) { connection_.close(error.code, error.message); }

void Http3Connection::route(std::uint64_t session_id, Stream stream, bool bidi) {
  std::shared_ptr<SessionStreams> streams;
  {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) {
      streams = it->second;
    } else if (role_ == Role::kServer && !ended_sessions_.contains(session_id) &&
               sessions_.size() < kMaxPendingSessions) {
      // The stream may have overtaken the CONNECT that opens its session.
      streams = std::make_shared<SessionStreams>(executor_);
      sessions_.emplace(session_id, streams);
    }
  }
  StreamQueue* queue = streams ? (bidi ? &streams->bidi : &streams->uni) : nullptr;
  if (!queue || !queue->try_send(asio::error_code{}, stream)) {
    quic::Stream raw = stream.quic_stream();
    refuse_stream(raw, h3_error::kWebTransportSessionGone);
  }
}

asio::awaitable<void> Http3Connection::accept_uni_streams() {
  auto self = shared_from_this();
  for (;;) {
    auto stream = co_await connection_.accept_uni();
    if (!stream) co_return;
    asio::co_spawn(executor_, self->handle_uni_stream(std::move(*stream)), asio::detached);
  }
}

asio::awaitable<void> Http3Connection::accept_bi_streams() {
  auto self = shared_from_this();
  for (;;) {
    auto stream = co_await connection_.accept_bi();
    if (!stream) co_return;
    asio::co_spawn(executor_, self->handle_bi_stream(std::move(*stream)), asio::detached);
  }
}

asio::awaitable<void> Http3Connection::watch_close() {
  auto self = shared_from_this();
  co_await connection_.closed();
  settings_arrived_.fire();
  requests_.close();
  std::map<std::uint64_t, std::shared_ptr<SessionStreams>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
  for (auto& [id, streams] : sessions) {
    streams->bidi.close();
    streams->uni.close();
  }
}

asio::awaitable<void> Http3Connection::handle_uni_stream(quic::Stream stream) {
  // A stream may outlive every other holder of the connection (its reads fail late).
  auto self = shared_from_this();
  auto preface = co_await read_preface(stream, read_uni_preface);
  if (!preface) co_return;
  switch (preface->header.type) {
    case uni_stream_type::kControl: {
      bool duplicate = false;
      {
        std::lock_guard lock(mutex_);
        duplicate = std::exchange(control_stream_seen_, true);
      }
      if (duplicate) {
        close_with({h3_error::kStreamCreationError, "second control stream"});
        co_return;
      }
      co_await read_control_stream(std::move(stream), std::move(preface->rest));
      co_return;
    }
    case uni_stream_type::kQpackEncoder:
    case uni_stream_type::kQpackDecoder: {
      // With a zero table nothing useful travels here; the streams stay open and are
      // drained so that they never hold flow control.
      std::array<std::uint8_t, 512> buffer{};
      for (;;) {
        auto n = co_await stream.read_some(buffer);
        if (!n || *n == 0) co_return;
      }
    }
    case uni_stream_type::kWebTransport:
      route(*preface->header.session_id, Stream(std::move(stream), std::move(preface->rest)), false);
      co_return;
    default:
      // Push streams (never allowed: we grant no push id) and unknown or GREASE types.
      refuse_stream(stream, h3_error::kStreamCreationError);
      co_return;
  }
}

asio::awaitable<void> Http3Connection::read_control_stream(quic::Stream stream, Bytes already_read) {
  ControlStreamReader reader;
  std::array<std::uint8_t, 4096> buffer{};
  ByteView data = already_read;
  for (;;) {
    auto events = reader.feed(data);
    if (!events) {
      close_with(events.error());
      co_return;
    }
    for (auto& event : *events) {
      if (auto* settings = std::get_if<Settings>(&event)) {
        {
          std::lock_guard lock(mutex_);
          peer_settings_ = std::move(*settings);
        }
        settings_arrived_.fire();
      }
      // GOAWAY: one session per connection, so nothing new would be asked for anyway.
    }
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) {
      if (!connection_.is_closed()) close_with({h3_error::kClosedCriticalStream, "peer closed its control stream"});
      co_return;
    }
    data = ByteView(buffer.data(), *n);
  }
}

asio::awaitable<void> Http3Connection::handle_bi_stream(quic::Stream stream) {
  auto self = shared_from_this();
  auto preface = co_await read_preface(stream, read_bidi_preface);
  if (!preface) co_return;
  if (preface->header.session_id) {
    route(*preface->header.session_id, Stream(std::move(stream), std::move(preface->rest)), true);
    co_return;
  }
  if (role_ == Role::kClient) {
    // A server never opens request streams.
    close_with({h3_error::kStreamCreationError, "server opened a request stream"});
    co_return;
  }
  if (!requests_.try_send(asio::error_code{}, RequestStream{stream, std::move(preface->rest)})) {
    refuse_stream(stream, h3_error::kRequestRejected);
  }
}

}  // namespace bm::webtransport

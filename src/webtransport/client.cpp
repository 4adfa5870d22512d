#include "webtransport/client.h"

#include <atomic>

#include <fmt/format.h>

#include "common/strand.h"
#include "webtransport/connect_request.h"
#include "webtransport/error_codes.h"
#include "webtransport/http3_connection.h"
#include "webtransport/http3_frame.h"

namespace bm::webtransport {

Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor executor, quic::ClientConfig config) {
  auto endpoint = quic::ClientEndpoint::create(std::move(executor), std::move(config));
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::shared_ptr<Client>(new Client(std::move(*endpoint)));
}

struct PendingSessionState {
  PendingSessionState(std::shared_ptr<Http3Connection> connection, quic::Stream stream)
      : h3(std::move(connection)), connect_stream(std::move(stream)) {}
  ~PendingSessionState() {
    // Let go of before the session was ours: nobody will use the connection.
    if (!settled.load()) h3->quic().close(h3_error::kNoError, "");
  }

  std::shared_ptr<Http3Connection> h3;
  quic::Stream connect_stream;
  std::atomic<bool> settled{false};
};

namespace {

// Sends the session request on a connection whose handshake is done.
asio::awaitable<Result<std::shared_ptr<PendingSessionState>>> send_request(quic::Connection quic_connection,
                                                                           SessionUrl url, std::string origin) {
  auto h3 = co_await Http3Connection::start(quic_connection, Role::kClient);
  if (!h3) {
    quic_connection.close(h3_error::kInternalError, "");
    co_return std::unexpected(h3.error());
  }
  auto fail_with = [&](std::uint64_t code, std::string message) -> Result<std::shared_ptr<PendingSessionState>> {
    (*h3)->quic().close(code, "");
    return fail(std::move(message));
  };

  // A server that has not said it speaks WebTransport would not understand the request.
  auto settings = co_await (*h3)->peer_settings();
  if (!settings) co_return fail_with(h3_error::kNoError, settings.error().message);
  if (!supports_webtransport(*settings)) {
    co_return fail_with(h3_error::kNoError, fmt::format("server at {} does not offer WebTransport", url.authority()));
  }

  auto stream = co_await (*h3)->quic().open_bi();
  if (!stream) co_return fail_with(h3_error::kInternalError, stream.error().message);
  // The server may open streams of the session together with its answer; they can
  // overtake the answer, so they are kept from now on.
  (*h3)->session_streams(static_cast<std::uint64_t>(stream->id()));
  auto section = encode_header_fields(connect_request_fields(url, origin.empty() ? url.origin() : origin));
  if (!section) co_return fail_with(h3_error::kInternalError, section.error().message);
  Bytes request;
  append_frame(request, frame_type::kHeaders, *section);
  if (auto written = co_await stream->write(request); !written) {
    co_return fail_with(h3_error::kInternalError, written.error().message);
  }
  co_return std::make_shared<PendingSessionState>(std::move(*h3), std::move(*stream));
}

asio::awaitable<Result<Session>> read_answer(std::shared_ptr<Http3Connection> h3, quic::Stream stream) {
  auto fail_with = [&](std::uint64_t code, std::string message) -> Result<Session> {
    h3->quic().close(code, "");
    return fail(std::move(message));
  };
  ConnectStreamReader reader;
  auto answer = co_await read_headers(stream, reader, *h3);
  if (!answer) co_return fail_with(h3_error::kNoError, fmt::format("no answer to the session request: {}", answer.error().message));
  auto status = parse_response_status(answer->fields);
  if (!status) co_return fail_with(h3_error::kMessageError, status.error().message);
  if (*status < 200 || *status > 299) {
    co_return fail_with(h3_error::kNoError, fmt::format("server refused the session with status {}", *status));
  }
  co_return Session::start(std::move(h3), std::move(stream), std::move(reader), std::move(answer->later_events));
}

}  // namespace

asio::awaitable<Result<Stream>> PendingSession::open_bi() {
  co_return co_await state_->h3->open_session_stream(static_cast<std::uint64_t>(state_->connect_stream.id()), true);
}

asio::awaitable<Result<Session>> PendingSession::established() {
  // The steps run where the connection's work runs, so each completes in place.
  auto task = read_answer(state_->h3, state_->connect_stream);
  auto session = co_await run_on(state_->h3->executor(), std::move(task));
  // A refusal has closed the connection already; a session closes it when it ends.
  state_->settled.store(true);
  co_return session;
}

asio::awaitable<Result<PendingSession>> Client::request(std::string url_text, std::string origin) {
  auto url = parse_session_url(url_text);
  if (!url) co_return std::unexpected(url.error());
  // The session is ours only once the server answers, which it does only after it has
  // checked our certificate: waiting for the handshake's confirmation first would only
  // hold the request back by half a round trip.
  auto quic_connection = co_await endpoint_->connect(url->host, url->port, quic::ConnectedWhen::Completed);
  if (!quic_connection) co_return std::unexpected(quic_connection.error());
  // The request's many small steps run where the connection's work runs, so each
  // completes in place instead of crossing to another thread and back.
  auto task = send_request(*quic_connection, std::move(*url), std::move(origin));
  auto sent = co_await run_on(quic_connection->executor(), std::move(task));
  if (!sent) co_return std::unexpected(sent.error());
  co_return PendingSession(std::move(*sent));
}

asio::awaitable<Result<Session>> Client::connect(std::string url, std::string origin) {
  auto pending = co_await request(std::move(url), std::move(origin));
  if (!pending) co_return std::unexpected(pending.error());
  co_return co_await pending->established();
}

}  // namespace bm::webtransport

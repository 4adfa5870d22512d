#include "webtransport/server.h"

#include <optional>

#include <fmt/format.h>

#include "common/strand.h"
#include "webtransport/error_codes.h"
#include "webtransport/http3_connection.h"
#include "webtransport/http3_frame.h"
#include "webtransport/stream_header.h"

namespace bm::webtransport {
namespace {

asio::awaitable<Result<void>> answer(quic::Stream& stream, int status, bool finish) {
  auto section = encode_header_fields(response_fields(status));
  if (!section) co_return std::unexpected(section.error());
  Bytes frame;
  append_frame(frame, frame_type::kHeaders, *section);
  if (auto written = co_await stream.write(frame); !written) co_return written;
  if (finish) co_return co_await stream.finish();
  co_return Result<void>{};
}

asio::awaitable<Result<Session>> answer_and_start(std::shared_ptr<Http3Connection> connection, quic::Stream stream,
                                                  ConnectStreamReader reader, std::vector<ConnectStreamEvent> later_events) {
  if (auto sent = co_await answer(stream, 200, false); !sent) co_return std::unexpected(sent.error());
  co_return Session::start(std::move(connection), std::move(stream), std::move(reader), std::move(later_events));
}

}  // namespace

SessionRequest::SessionRequest(std::shared_ptr<Http3Connection> connection, quic::Stream stream,
                               ConnectStreamReader reader, std::vector<ConnectStreamEvent> later_events,
                               SessionRequestInfo info)
    : connection_(std::move(connection)),
      stream_(std::move(stream)),
      reader_(std::move(reader)),
      later_events_(std::move(later_events)),
      info_(std::move(info)) {}

std::vector<Der> SessionRequest::peer_certificates() const { return connection_->quic().peer_certificates(); }

asio::awaitable<Result<Session>> SessionRequest::accept() {
  // Named, not a temporary: g++ 12 destroys a temporary in a co_await twice.
  auto task = answer_and_start(connection_, stream_, std::move(reader_), std::move(later_events_));
  co_return co_await run_on(connection_->executor(), std::move(task));
}

asio::awaitable<Result<void>> SessionRequest::refuse(int status) {
  connection_->end_session(static_cast<std::uint64_t>(stream_.id()));
  co_return co_await answer(stream_, status, true);
}

quic::Connection ServerConnection::connection() const { return h3_->quic(); }

asio::awaitable<Result<SessionRequest>> ServerConnection::session_request() {
  // In an optional only because what a spawned task yields must have a default value.
  auto next = [](std::shared_ptr<Http3Connection> h3) -> asio::awaitable<std::optional<Result<SessionRequest>>> {
    // Requests are served only once the client has said it speaks WebTransport.
    auto settings = co_await h3->peer_settings();
    if (!settings) co_return Result<SessionRequest>(std::unexpected(settings.error()));
    const bool webtransport = supports_webtransport(*settings);
    for (;;) {
      auto request = co_await h3->next_request();
      if (!request) co_return Result<SessionRequest>(std::unexpected(request.error()));
      ConnectStreamReader reader;
      auto headers = co_await read_headers(request->stream, reader, *h3, std::move(request->already_read));
      if (!headers) continue;
      auto info = parse_connect_request(headers->fields);
      if (!info || !webtransport) {
        h3->end_session(static_cast<std::uint64_t>(request->stream.id()));
        co_await answer(request->stream, 400, true);
        continue;
      }
      co_return Result<SessionRequest>(SessionRequest(h3, std::move(request->stream), std::move(reader),
                                                      std::move(headers->later_events), std::move(*info)));
    }
  };
  // Its steps run where the connection's work runs, so each completes in place instead of
  // crossing to another thread and back.
  auto task = next(h3_);
  auto request = co_await run_on(h3_->executor(), std::move(task));
  co_return std::move(*request);
}

Result<std::shared_ptr<Server>> Server::create(asio::any_io_executor executor, quic::ServerConfig config) {
  // Our SETTINGS go out with the handshake's first flight, so a client can send its
  // session request together with its own Finished: one round trip less per session.
  config.first_flight_uni_stream = control_stream_preface();
  auto endpoint = quic::ServerEndpoint::create(std::move(executor), std::move(config));
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::shared_ptr<Server>(new Server(std::move(*endpoint)));
}

asio::awaitable<Result<ServerConnection>> Server::accept() {
  for (;;) {
    auto connection = co_await endpoint_->accept();
    if (!connection) co_return std::unexpected(connection.error());
    auto h3 = co_await Http3Connection::start(*connection, Role::kServer);
    if (h3) co_return ServerConnection(std::move(*h3));
    // This connection died right after its handshake; the endpoint goes on.
    connection->close(h3_error::kInternalError, "");
  }
}

}  // namespace bm::webtransport

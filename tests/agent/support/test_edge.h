#pragma once
// A small edge for edge-session tests, on the project's own WebTransport
// server: mutual TLS under the test CA, the control stream opened first (unless
// a test wants an edge that never opens it), control messages written and read,
// and the session closed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "agent/model/edge_info.h"
#include "agent/tls/tls_configs.h"
#include "common/error.h"
#include "webtransport/server.h"

namespace bm::agent::test {

// The edge's side of one end session.
struct EdgeSide {
  webtransport::Session session;
  webtransport::Stream control;  // empty when the edge opened none
  std::string received;          // bytes read from the control stream, not yet taken

  asio::awaitable<Result<void>> send(std::string message);
  // The next whole message (up to and including CR LF CR LF) the end sent.
  asio::awaitable<Result<std::string>> next_message();
};

class TestEdge {
 public:
  // `end_stream_credit` limits the bidirectional streams an end may open (its session's
  // CONNECT stream counts as one); by default ends get the product's credit.
  TestEdge(const asio::any_io_executor& executor, const EndTlsMaterial& edge_identity, std::string edge_uuid,
           std::optional<std::uint64_t> end_stream_credit = std::nullopt);

  // The edge as the Authorization Manager would list it, on 127.0.0.1.
  EdgeInfo info() const;
  // Accepts the next end session, then opens the control stream when asked.
  asio::awaitable<Result<EdgeSide>> accept_end(bool open_control = true);
  void close() { server_->close(); }

 private:
  std::shared_ptr<webtransport::Server> server_;
  std::string uuid_;
};

}  // namespace bm::agent::test

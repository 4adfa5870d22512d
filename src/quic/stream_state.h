#pragma once
// Internal: the state of one stream; touched only on the endpoint's strand.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"
#include "quic/async_op.h"
#include "quic/stream_buffers.h"

namespace bm::quic {

struct ConnectionState;

struct StreamState {
  StreamState(std::shared_ptr<ConnectionState> owner, std::int64_t stream_id, bool opened_here,
              SendWindow send_window)
      : connection(std::move(owner)), id(stream_id), local(opened_here), send(std::move(send_window)) {}

  std::shared_ptr<ConnectionState> connection;
  std::int64_t id;
  bool local;
  bool closed = false;  // the QUIC library has forgotten the stream

  // Receiving side.
  ReceiveBuffer received;
  bool fin_received = false;
  bool in_readable = false;
  std::optional<std::string> read_error;
  std::span<std::uint8_t> read_target;
  Completion<Result<std::size_t>> read_done;

  // Sending side.
  SendBuffer send;
  bool fin_requested = false;
  bool fin_sent = false;
  bool in_ready_queue = false;
  bool flow_blocked = false;
  std::optional<std::string> write_error;
  PendingBytes write_rest;
  Completion<Result<void>> write_done;

  bool bidirectional() const { return (id & 0x2) == 0; }
  bool can_receive() const { return bidirectional() || !local; }
  bool can_send() const { return bidirectional() || local; }
  bool wants_to_send() const { return !write_error && (send.has_unsent() || (fin_requested && !fin_sent)); }

  // What a read into buffer gets now: bytes, 0 at the end, an error; nothing when it must wait.
  std::optional<Result<std::size_t>> read_now(std::span<std::uint8_t> buffer);
  // Moves buffered bytes to a waiting reader; returns the count it took (for flow control).
  std::size_t serve_read();
  // Buffers what the waiting writer still holds, completing it when all is taken.
  void serve_write();
  // Fails the waiting reader and writer.
  void fail_all(const std::string& text);
};

}  // namespace bm::quic

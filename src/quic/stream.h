#pragma once
// One QUIC stream of a connection. A Stream is a shared handle: copies act on the same
// stream. One reader and one writer may work at the same time from different tasks;
// two concurrent reads (or two concurrent writes) are not allowed. Only reads can be
// cancelled; a write, finish or open waits until it completes or the connection closes.
// Dropping the last handle closes the stream: a sending side not finished is reset and
// a receiving side not at its end is stopped, so the stream ends on both sides and its
// credit returns to the peer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "common/byte_pieces.h"
#include "common/error.h"

namespace bm::quic {

struct StreamState;

class Stream {
 public:
  Stream() = default;
  explicit Stream(std::shared_ptr<StreamState> state);

  std::int64_t id() const;
  bool is_bidirectional() const;
  // True when this side opened the stream.
  bool is_local() const;
  explicit operator bool() const { return handle_ != nullptr; }

  // Reads up to buffer.size() bytes, waiting until at least one byte, the end of the
  // stream or an error. Yields 0 at the end of the stream (the peer finished). Fails when
  // the peer reset the stream, reading was stopped or the connection closed. May be
  // cancelled (by an awaitable operator, say); bytes arriving later wait for the next read.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);

  // Hands all of data to the stream. Completes once every byte is buffered for sending;
  // while the send window (unacknowledged bytes) is full it waits. Fails when the peer
  // stopped the stream, the stream was reset or finished, or the connection closed.
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data);
  // As write, for the pieces back to back; they must stay valid until it completes.
  asio::awaitable<Result<void>> write_pieces(BytePieces pieces);

  // Ends the sending side after the bytes already written.
  asio::awaitable<Result<void>> finish();

  // Abandons sending with an application error code (RESET_STREAM).
  void reset(std::uint64_t error_code);
  // Asks the peer to stop sending, with an application error code (STOP_SENDING).
  void stop_sending(std::uint64_t error_code);

  // The application error code of the reset and stop sent when the last handle goes
  // (0 unless set); copies share it.
  void set_abandon_code(std::uint64_t error_code);

 private:
  struct Handle;
  const std::shared_ptr<StreamState>& shared_state() const;

  // Shared by the copies of this handle only: the connection's own references to the
  // stream do not keep it open.
  std::shared_ptr<Handle> handle_;
};

}  // namespace bm::quic

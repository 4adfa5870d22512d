#pragma once
// What a connection's driver asks of the protocol spoken on it (HTTP/1.1 or HTTP/2):
// bytes in, requests ready to run out, replies in, bytes out, and when to give up. The
// sessions touch no socket and no thread; the driver owns both.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utility/api/api_exchange.h"

namespace bm::utility {

using ServerClock = std::chrono::steady_clock;

class ProtocolSession {
 public:
  struct Ready {
    std::int32_t stream = 0;  // HTTP/2 stream; 0 on HTTP/1.1
    std::unique_ptr<ApiExchange> exchange;
  };

  virtual ~ProtocolSession() = default;
  virtual void receive(std::string_view bytes) = 0;
  // The peer will send nothing more.
  virtual void input_ended() = 0;
  // A request whose head (and body, for body routes) is in, to be run.
  virtual std::optional<Ready> take_ready() = 0;
  virtual void reply(std::int32_t stream, ApiReply reply) = 0;
  // What is to be sent: at least `wanted` bytes when that much is waiting, or a little
  // more (a whole reply, a whole frame). What is not taken stays unproduced: the driver
  // asks only while its own unwritten output is small, which holds a client that does not
  // read to a fixed cost.
  virtual std::string take_output(std::size_t wanted) = 0;
  // Whether to read more now (HTTP/1.1 reads no further while a request is handled).
  virtual bool wants_input() const = 0;
  // The connection is closing: the work of every request handed over and not yet
  // answered is cancelled. (A reset stream cancels its own request's work as it happens;
  // the end of the peer's input cancels nothing, its requests are still answered.)
  virtual void cancel_all() = 0;
  // Nothing more will be said: close once the output is written.
  virtual bool finished() const = 0;
  // When the connection is cut unless something changes: a request still arriving, an
  // idle connection; time_point::max() while requests are handled.
  virtual ServerClock::time_point deadline() const = 0;
  // No request is being handled, so the connection may give way to a new one.
  virtual bool displaceable() const = 0;
};

}  // namespace bm::utility

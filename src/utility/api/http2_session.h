#pragma once
// HTTP/2 with prior knowledge on one connection (nghttp2's server session): each stream
// becomes one request of the same model as HTTP/1.1's, through the same exchange, and
// has the same deadline for its head and body. Frames are produced only as the driver
// asks for them and input is read only while few wait to go, so that nghttp2's own limits
// on queued acknowledgements act against a peer that sends but does not read.
#include <nghttp2/nghttp2.h>

#include <deque>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "utility/api/protocol_session.h"
#include "utility/api/server_limits.h"

namespace bm::utility {

class Http2Session final : public ProtocolSession {
 public:
  Http2Session(const ApiContext& context, const std::vector<Route>& routes, const ServerLimits& limits);
  ~Http2Session() override;
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  void receive(std::string_view bytes) override;
  // Requests already made are still answered.
  void input_ended() override { input_ended_ = true; }
  std::optional<Ready> take_ready() override;
  void reply(std::int32_t stream, ApiReply reply) override;
  std::string take_output(std::size_t wanted) override;
  bool wants_input() const override;
  void cancel_all() override;
  bool finished() const override;
  ServerClock::time_point deadline() const override;
  bool displaceable() const override;

 private:
  struct Stream {
    ServerClock::time_point started;
    RequestHead head;
    std::optional<std::string> authority;
    std::size_t header_bytes = 0;
    std::unique_ptr<ApiExchange> exchange;  // once the head is in, until handed over
    bool request_complete = false;
    bool handed_over = false;
    std::stop_source cancel{std::nostopstate};  // the handed-over request's work
    std::optional<ServerClock::time_point> replied;
    std::string body;  // the reply's body, sent from `sent` on
    std::size_t sent = 0;
  };

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                       const uint8_t* value, size_t value_length, uint8_t flags, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t length,
                           void* self);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buffer, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* self);

  void head_complete(std::int32_t id, Stream& stream, bool end_stream);
  void hand_over(std::int32_t id, Stream& stream);
  Stream* find(std::int32_t id);

  const ApiContext& context_;
  const std::vector<Route>& routes_;
  const ServerLimits& limits_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::deque<Ready> ready_;
  ServerClock::time_point idle_since_ = ServerClock::now();
  bool input_ended_ = false;
  bool broken_ = false;
};

}  // namespace bm::utility

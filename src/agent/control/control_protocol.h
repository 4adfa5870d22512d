#pragma once
// The text protocol of the edge session's control stream: CR LF lines closed by an empty
// line, no bodies. Builders, header parsing and message classification are plain
// functions; ControlFramer cuts the received byte stream into messages.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bm::agent {

inline constexpr std::string_view kControlVersion = "BrindleMoors/1.1";
inline constexpr std::string_view kControlDelimiter = "\r\n\r\n";

std::string open_channel_request(std::string_view channel_uuid, std::string_view bearer,
                                 std::string_view instance_id);
std::string open_channel_response(std::string_view instance_id, std::uint64_t send_stream_id,
                                  std::uint64_t recv_stream_id);
std::string close_channel_request(std::string_view channel_uuid, std::string_view instance_id,
                                  std::string_view bearer);
std::string close_channel_ok_response(std::string_view instance_id);
std::string close_channel_not_found_response(std::string_view instance_id);

// The value of the first line that starts with "Name: ", trimmed; names are case-sensitive.
std::optional<std::string> get_header_value(std::string_view message, std::string_view name);

// The second white-space-separated token of the first line as a 16-bit number.
std::optional<std::uint16_t> get_status_code_from_response(std::string_view message);

enum class ControlMessageKind { OpenChannelRequest, CloseChannelRequest, Response, Unknown };
ControlMessageKind classify_control_message(std::string_view message);

struct ChannelPath {
  std::string channel_uuid;
  std::string instance_id;
};
// "DELETE /channel/{channel}/{instance} ..." -> both parts (missing parts are empty).
ChannelPath parse_close_channel_path(std::string_view message);

// The message with the Authorization header's value replaced, for debug logging.
std::string redact_authorization(std::string_view message);

// Cuts a control stream into messages. Bytes are read into free_space() and announced
// with received(); each complete message (delimiter included) comes out as an event.
class ControlFramer {
 public:
  static constexpr std::size_t kCapacity = 65536;

  struct Event {
    enum class Kind { Message, InvalidUtf8, Oversized } kind;
    std::string text;  // the message for Message
    // For Message and InvalidUtf8: the bytes queued when the message was found, and
    // where it ends (delimiter included).
    std::size_t queued = 0;
    std::size_t end = 0;
  };

  ControlFramer() : buffer_(kCapacity) {}
  std::span<char> free_space() { return std::span<char>(buffer_).subspan(queued_); }
  std::vector<Event> received(std::size_t count);
  std::size_t queued() const { return queued_; }

 private:
  std::vector<char> buffer_;
  std::size_t queued_ = 0;
};

}  // namespace bm::agent

/*
 * Static functions build whole frames as byte strings, which a test joins and sends in whatever
 * order it wants to try; the bytes of preface() come first on a connection. Nothing is sent
 * unasked, so the server's SETTINGS and PING frames go unanswered. Received bytes collect in one
 * buffer, read_frame cuts frames off its front, and read_reply gathers those of one stream into a
 * status and a body. Frames of other streams are dropped on the way, so a reply that came before
 * the one asked for cannot be read later.
 */
#pragma once
// A raw HTTP/2 client with prior knowledge for tests: frames are written by hand (request
// headers as plain HPACK literals), so a test can reset streams, flood, half-close or
// leave everything unread, as no well-behaved client would.
#include <arpa/inet.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utility/support/raw_http.h"

namespace bm::test {

struct Http2Frame {
  std::uint8_t type = 0, flags = 0;
  std::int32_t stream = 0;
  std::string payload;
};

struct Http2Reply {
  int status = 0;
  std::string body;
};

inline constexpr std::uint8_t kHttp2Data = 0, kHttp2Headers = 1, kHttp2Reset = 3, kHttp2Settings = 4,
                              kHttp2Ping = 6, kHttp2GoAway = 7, kHttp2WindowUpdate = 8;
inline constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

// The nine-byte header holds a 24-bit big-endian length, the type, the flags and the stream: 300
// payload bytes give the length bytes 00 01 2c. The payload must stay below 2^24 bytes, as higher
// length bits are cut off.
inline std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
  std::string frame;
  auto length = static_cast<std::uint32_t>(payload.size());
  frame += static_cast<char>(length >> 16);
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  std::uint32_t id = htonl(static_cast<std::uint32_t>(stream));
  frame.append(reinterpret_cast<const char*>(&id), 4);
  return frame + std::string(payload);
}

inline std::string http2_u32(std::uint32_t value) {
  value = htonl(value);
  return std::string(reinterpret_cast<const char*>(&value), 4);
}

class RawHttp2Connection {
 public:
  explicit RawHttp2Connection(std::uint16_t port) : tcp_(port) { nghttp2_hd_inflate_new(&inflater_); }
  ~RawHttp2Connection() { nghttp2_hd_inflate_del(inflater_); }
  RawHttp2Connection(const RawHttp2Connection&) = delete;
  RawHttp2Connection& operator=(const RawHttp2Connection&) = delete;

  bool connected() const { return tcp_.connected(); }
  bool send(std::string_view bytes) { return tcp_.send(bytes); }
  int fd() const { return tcp_.fd(); }

  // The preface and SETTINGS; `open_windows` lets the server send without waiting for
  // the client's window updates.
  static std::string preface(bool open_windows = false) {
    std::string settings;
    // One SETTINGS entry is a two-byte identifier and a four-byte value; 4 is the initial window
    // of each stream. The explicit length 2 keeps the leading zero byte, at which a plain C string
    // would end.
    if (open_windows) settings = std::string("\0\x04", 2) + http2_u32(0x7fffffff);
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + http2_frame(kHttp2Settings, 0, 0, settings);
    // SETTINGS does not touch the connection's own window, which starts at 65535; this increment
    // lifts it to exactly 2^31-1, the largest window the protocol allows.
    if (open_windows) out += http2_frame(kHttp2WindowUpdate, 0, 0, http2_u32(0x7fffffff - 65535));
    return out;
  }

  // A request without a body on the given (odd) stream, with the session cookie.
  static std::string get(std::int32_t stream, std::uint16_t port, std::string_view path, std::string_view token,
                         std::string_view method = "GET") {
    return http2_frame(kHttp2Headers, kEndStream | kEndHeaders, stream, head_block(port, method, path, token));
  }

  // A POST of a JSON body on the given stream: its head, then the body ending the stream.
  static std::string post(std::int32_t stream, std::uint16_t port, std::string_view path, std::string_view token,
                          std::string_view body) {
    std::string block = head_block(port, "POST", path, token);
    literal(block, "content-type", "application/json");
    literal(block, "content-length", std::to_string(body.size()));
    // The whole body travels in one DATA frame, so it must fit the server's frame size limit,
    // 16384 bytes unless its SETTINGS raise it.
    return http2_frame(kHttp2Headers, kEndHeaders, stream, block) + http2_frame(kHttp2Data, kEndStream, stream, body);
  }

  static std::string reset(std::int32_t stream) { return http2_frame(kHttp2Reset, 0, stream, http2_u32(8)); }
  static std::string ping() { return http2_frame(kHttp2Ping, 0, 0, std::string(8, 'p')); }

  // The next frame; none when the connection ends or nothing comes within the time.
  std::optional<Http2Frame> read_frame(int timeout_ms = 10000) {
    // The first test keeps frame_length() from reading a header that is not there yet. With a
    // length of 5 the loop goes on until 14 bytes are buffered. The timeout counts anew for each
    // fill, not for the whole frame.
    while (buffer_.size() < 9 || buffer_.size() < 9 + frame_length())
      if (!fill(timeout_ms)) return std::nullopt;
    Http2Frame frame;
    frame.type = static_cast<std::uint8_t>(buffer_[3]);
    frame.flags = static_cast<std::uint8_t>(buffer_[4]);
    std::uint32_t id = 0;
    std::memcpy(&id, buffer_.data() + 5, 4);
    frame.stream = static_cast<std::int32_t>(ntohl(id) & 0x7fffffff);
    frame.payload = buffer_.substr(9, frame_length());
    buffer_.erase(0, 9 + frame_length());
    return frame;
  }

  // The reply on `stream` (other streams' frames are passed over); none when the
  // connection ends first.
  std::optional<Http2Reply> read_reply(std::int32_t stream, int timeout_ms = 10000) {
    Http2Reply reply;
    while (auto frame = read_frame(timeout_ms)) {
      if (frame->type == kHttp2Headers) {
        int status = decode_status(frame->payload);
        if (frame->stream == stream) reply.status = status;
      }
      if (frame->stream != stream) continue;
      if (frame->type == kHttp2Data) reply.body += frame->payload;
      if (frame->type == kHttp2Reset) return std::nullopt;
      // A reply without a body ends with its HEADERS frame. The type is tested too, since the same
      // bit has other meanings elsewhere.
      if ((frame->type == kHttp2Data || frame->type == kHttp2Headers) && (frame->flags & kEndStream) != 0)
        return reply;
    }
    return std::nullopt;
  }

 private:
  static void literal(std::string& block, std::string_view name, std::string_view value) {
    // The zero byte marks a literal with a new name that is not added to the table, so no block
    // depends on an earlier one and a test may send them in any order.
    block += '\0';
    block += length(name.size());
    block += name;
    block += length(value.size());
    block += value;
  }

  static std::string head_block(std::uint16_t port, std::string_view method, std::string_view path,
                                std::string_view token) {
    std::string block;
    literal(block, ":method", method);
    literal(block, ":scheme", "http");
    literal(block, ":path", path);
    literal(block, ":authority", "127.0.0.1:" + std::to_string(port));
    literal(block, "cookie", "brindlemoors_end_utility_token=" + std::string(token));
    return block;
  }

  static std::string length(std::size_t n) {
    std::string out;
    // HPACK's integer with a 7-bit prefix; the top bit stays 0, meaning no Huffman coding. Up to
    // 126 fits in one byte. For 300 the prefix is 127 and 173 remain: 173 & 0x7f is 45, sent as
    // ad, then 1, so the bytes are 7f ad 01.
    if (n < 127) return std::string(1, static_cast<char>(n));
    out += static_cast<char>(127);
    for (n -= 127; n >= 128; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
    return out + static_cast<char>(n);
  }

  std::size_t frame_length() const {
    // Through uint8_t first: where char is signed, a byte of 0x80 or more would otherwise widen to
    // a huge value.
    auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<std::uint8_t>(buffer_[i])); };
    return byte(0) << 16 | byte(1) << 8 | byte(2);
  }

  // Every header block goes through the decoder, in order, so that its table stays right.
  int decode_status(const std::string& block) {
    int status = 0;
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv field;
      int flags = 0;
      // Stops after each field it emits, hence the loop; the final 1 says that the block is
      // complete in this input.
      auto used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
      if (used < 0) return 0;
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 &&
          std::string_view(reinterpret_cast<const char*>(field.name), field.namelen) == ":status")
        status = std::stoi(std::string(reinterpret_cast<const char*>(field.value), field.valuelen));
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
      if (used == 0 && left == 0) break;
    }
    // Has to follow each finished block before the inflater can take the next one.
    nghttp2_hd_inflate_end_headers(inflater_);
    return status;
  }

  bool fill(int timeout_ms) {
    pollfd p{tcp_.fd(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(tcp_.fd(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  RawHttpConnection tcp_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  // Received bytes not yet handed out; starts at a frame boundary whenever read_frame returns.
  std::string buffer_;
};

}  // namespace bm::test

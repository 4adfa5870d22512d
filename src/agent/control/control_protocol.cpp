/*
 * Writes and reads the control stream's messages as plain text. The builders format whole
 * messages, each closed by an empty line. In the other direction ControlFramer cuts the received
 * bytes at that empty line, classify_control_message sorts a message by its first characters, and
 * the parsers pull out a header, status or path. The free functions hold no state and answer text
 * that does not fit with nullopt, Unknown or empty parts. ControlFramer alone keeps state: the
 * bytes that do not yet form a message.
 */
#include "agent/control/control_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/utf8.h"

namespace bm::agent {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = s.find_first_not_of(kSpace);
  // Text of nothing but white space has no start to cut from; passing npos to substr below would
  // throw.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The tokens are views into s, so they must not outlive its text.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // White space at the end of s leaves start at s.size(), and this test keeps that empty token
    // out.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Values go in unescaped, so none may hold a line break.
std::string open_channel_request(std::string_view channel_uuid, std::string_view bearer,
                                 std::string_view instance_id) {
  return fmt::format("POST /channel/{} {}\r\nAuthorization: Bearer {}\r\nChannel-Instance-Id: {}\r\nContent-Length: 0\r\n\r\n",
                     channel_uuid, kControlVersion, bearer, instance_id);
}

std::string open_channel_response(std::string_view instance_id, std::uint64_t send_stream_id,
                                  std::uint64_t recv_stream_id) {
  return fmt::format("{} 200 OK\r\nRequest: OpenChannel\r\nChannel-Instance-Id: {}\r\nSend-Stream-Id: {}\r\n"
                     "Recv-Stream-Id: {}\r\nContent-Length: 0\r\n\r\n",
                     kControlVersion, instance_id, send_stream_id, recv_stream_id);
}

// Takes the instance before the bearer, unlike open_channel_request; all are string views, so a
// swapped call still compiles. The path order is the one parse_close_channel_path reads back.
std::string close_channel_request(std::string_view channel_uuid, std::string_view instance_id,
                                  std::string_view bearer) {
  return fmt::format("DELETE /channel/{}/{} {}\r\nAuthorization: Bearer {}\r\nContent-Length: 0\r\n\r\n", channel_uuid,
                     instance_id, kControlVersion, bearer);
}

std::string close_channel_ok_response(std::string_view instance_id) {
  return fmt::format("{} 200 OK\r\nRequest: CloseChannel\r\nChannel-Instance-Id: {}\r\nContent-Length: 0\r\n\r\n",
                     kControlVersion, instance_id);
}

std::string close_channel_not_found_response(std::string_view instance_id) {
  return fmt::format("{} 404 Not Found\r\nRequest: CloseChannel\r\nChannel-Instance-Id: {}\r\n\r\n", kControlVersion,
                     instance_id);
}

std::optional<std::string> get_header_value(std::string_view message, std::string_view name) {
  std::size_t pos = 0;
  // After a final LF pos equals the size: substr then gives an empty line, and the missing LF ends
  // the loop.
  while (pos <= message.size()) {
    std::size_t end = message.find('\n', pos);
    std::string_view line = message.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The colon and space must follow the name directly, so "Request" matches "Request:
    // OpenChannel" but not "Request-Id: 7".
    if (line.size() >= name.size() + 2 && line.starts_with(name) && line.substr(name.size(), 2) == ": ")
      return std::string(trim(line.substr(name.size() + 2)));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> get_status_code_from_response(std::string_view message) {
  std::string_view first = message.substr(0, message.find('\n'));
  auto parts = split_whitespace(first);
  if (parts.size() < 2) return std::nullopt;
  std::string_view token = parts[1];
  // from_chars takes no plus sign, so "+200" is read as "200".
  if (token.starts_with('+')) token.remove_prefix(1);
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // The number must fill the token and fit 16 bits: "200x" stops early and "65536" is out of
  // range, so both give none.
  if (token.empty() || ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

ControlMessageKind classify_control_message(std::string_view message) {
  if (message.starts_with("POST /channel/")) return ControlMessageKind::OpenChannelRequest;
  if (message.starts_with("DELETE /channel/")) return ControlMessageKind::CloseChannelRequest;
  if (message.starts_with(kControlVersion)) return ControlMessageKind::Response;
  return ControlMessageKind::Unknown;
}

ChannelPath parse_close_channel_path(std::string_view message) {
  auto tokens = split_whitespace(message);
  std::string_view path = tokens.size() >= 2 ? tokens[1] : std::string_view{};
  while (path.starts_with("/channel/")) path.remove_prefix(std::strlen("/channel/"));
  while (path.ends_with("\r\n")) path.remove_suffix(2);
  // For "DELETE /channel/abc/7 ..." the path is now "abc/7", which splits into channel "abc" and
  // instance "7". Without a slash the whole rest is the channel; anything after a second slash is
  // dropped.
  ChannelPath out;
  auto slash = path.find('/');
  out.channel_uuid = std::string(path.substr(0, slash));
  if (slash != std::string_view::npos) {
    std::string_view rest = path.substr(slash + 1);
    out.instance_id = std::string(rest.substr(0, rest.find('/')));
  }
  return out;
}

std::string redact_authorization(std::string_view message) {
  constexpr std::string_view kHeader = "Authorization: ";
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find('\n', pos);
    // One past the LF, or the message's end when the last line has none, so pos moves forward on
    // each pass.
    std::size_t stop = end == std::string_view::npos ? message.size() : end + 1;
    std::string_view line = message.substr(pos, stop - pos);
    if (line.starts_with(kHeader)) {
      out += kHeader;
      out += "[redacted]";
      // The line's own ending is put back, so the redacted text keeps its line structure.
      if (line.ends_with("\r\n")) {
        out += "\r\n";
      } else if (line.ends_with('\n')) {
        out += '\n';
      }
    } else {
      out += line;
    }
    pos = stop;
  }
  return out;
}

// One call can yield several events, or none while a message is incomplete. Afterwards
// free_space() is not empty: a full buffer loses either a message or, when it holds no delimiter,
// everything.
std::vector<ControlFramer::Event> ControlFramer::received(std::size_t count) {
  std::vector<Event> events;
  queued_ = std::min(queued_ + count, kCapacity);
  for (;;) {
    std::string_view queued(buffer_.data(), queued_);
    std::size_t p = queued.find(kControlDelimiter);
    if (p == std::string_view::npos) {
      // A full buffer without a delimiter could never complete its message, so its bytes are
      // dropped and framing restarts with the next ones.
      if (queued_ == kCapacity) {
        events.push_back({Event::Kind::Oversized, {}});
        queued_ = 0;
      }
      break;
    }
    std::size_t length = p + kControlDelimiter.size();
    std::string_view message = queued.substr(0, length);
    // Only the cut message is checked, so a character still split at the end of the queue does no
    // harm.
    if (is_valid_utf8(message)) {
      events.push_back({Event::Kind::Message, std::string(message), queued_, length});
    } else {
      events.push_back({Event::Kind::InvalidUtf8, {}, queued_, length});
    }
    // The text was copied into the event before this move overwrites it. With 30 bytes queued and
    // the delimiter at 16, length is 20, the event records 30 and 20, and 10 bytes move to the
    // front. The ranges may overlap, hence memmove.
    std::memmove(buffer_.data(), buffer_.data() + length, queued_ - length);
    queued_ -= length;
  }
  return events;
}

}  // namespace bm::agent

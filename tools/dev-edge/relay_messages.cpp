/*
 * Picks single fields out of control messages by text search and formats the relay's own failure
 * answer, with no state kept between calls.
 */
#include "relay_messages.h"

#include <charconv>

#include <fmt/format.h>

#include "agent/control/control_protocol.h"

namespace bm::devedge {

namespace {
constexpr std::string_view kOpenPrefix = "POST /channel/";
}

std::string open_request_channel_uuid(std::string_view message) {
  if (!message.starts_with(kOpenPrefix)) return {};
  auto rest = message.substr(kOpenPrefix.size());
  // Cuts at the first space, line end or slash, so "POST /channel/ab12/x" gives "ab12"; with none
  // of these, the whole rest is taken.
  return std::string(rest.substr(0, rest.find_first_of(" \r\n/")));
}

std::string message_instance_id(std::string_view message) {
  if (agent::classify_control_message(message) == agent::ControlMessageKind::CloseChannelRequest)
    return agent::parse_close_channel_path(message).instance_id;
  return agent::get_header_value(message, "Channel-Instance-Id").value_or("");
}

// The result points into message, so it must not outlive that text.
std::string_view first_line(std::string_view message) { return message.substr(0, message.find_first_of("\r\n")); }

std::string open_channel_failure(std::string_view instance_id, std::string_view status) {
  return fmt::format("{} {}\r\nRequest: OpenChannel\r\nChannel-Instance-Id: {}\r\nContent-Length: 0\r\n\r\n",
                     agent::kControlVersion, status, instance_id);
}

std::optional<std::uint64_t> parse_stream_id(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check rejects "12x"; a value beyond 64
  // bits sets error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace bm::devedge

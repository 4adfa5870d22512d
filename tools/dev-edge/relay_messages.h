#pragma once
// What the relay reads from control messages and the answers it makes itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bm::devedge {

// "POST /channel/{uuid} ..." -> the channel UUID (empty when the path has none).
std::string open_request_channel_uuid(std::string_view message);

// The channel instance a control message belongs to: the Channel-Instance-Id header, or
// for a close request the instance in its path; empty when it names none.
std::string message_instance_id(std::string_view message);

// The first line of a message, without its line end: what the request log shows.
std::string_view first_line(std::string_view message);

// A failed open-channel answer to the initiator, e.g. "404 Not Found": the status line,
// the Request and Channel-Instance-Id headers, Content-Length 0.
std::string open_channel_failure(std::string_view instance_id, std::string_view status);

// A decimal stream id header value, or none when it does not read.
std::optional<std::uint64_t> parse_stream_id(std::string_view text);

}  // namespace bm::devedge

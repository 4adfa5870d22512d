#pragma once
// One authorized channel between an initiator end and a responder end.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace bm::agent {

struct ChannelAuthorization {
  std::string channel_uuid;
  std::string initiator_end_uuid;
  std::string responder_end_uuid;
  std::uint8_t protocol = 0;
  std::optional<std::uint16_t> destination_port;
  std::optional<std::string> channel_name;
  std::optional<std::string> initiator_end_name;
  std::optional<std::string> responder_end_name;

  bool operator==(const ChannelAuthorization&) const = default;
};

// "ChannelAuthorization { channel_uuid: \"…\", …, destination_port: Some(80), … }"
std::string to_debug_string(const ChannelAuthorization& authorization);

// A text in double quotes with the escapes of the debug form; a long one cut as
// shown_text cuts it, its length after the quotes.
std::string debug_quote(std::string_view text);

// The written form: an object with all eight keys in field order.
nlohmann::ordered_json to_json(const ChannelAuthorization& authorization);

// The read form: an object (keys in any order, unknown keys skipped, optional keys
// missing or null) or an array of the eight values in field order.
Result<ChannelAuthorization> channel_authorization_from_json(const nlohmann::json& value);

// A list: one bad element fails the whole list.
Result<std::vector<ChannelAuthorization>> channel_authorizations_from_json(const nlohmann::json& value);

}  // namespace bm::agent

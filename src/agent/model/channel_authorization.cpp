/*
 * Converts a channel authorization between its struct, its JSON form and the text used in logs.
 * Reading goes in two steps: the object or array form is first reduced to eight pointers in field
 * order, then one shared routine checks and converts them, so both forms obey the same rules.
 * Failures come back as error results that name the offending field or length, and a failed read
 * yields no partly filled struct.
 */
#include "agent/model/channel_authorization.h"

#include <fmt/format.h>

#include "common/printable_text.h"

namespace bm::agent {
namespace {

std::string optional_quoted(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quote(*value)) : std::string("None");
}

Result<std::string> read_string(const nlohmann::json& v, std::string_view name) {
  if (!v.is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", name));
  return v.get<std::string>();
}

// A null pointer stands for a missing key and is treated like a JSON null: both give an empty
// optional. A value of another type than string is still an error.
Result<std::optional<std::string>> read_optional_string(const nlohmann::json* v, std::string_view name) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto s = read_string(*v, name);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>{*s};
}

// Separates a wrong type from a wrong range. With a max of 255, 80.0 or "80" fails as not an
// integer, while -1 and 256 are integers and fall through to the range error.
Result<std::uint64_t> read_unsigned(const nlohmann::json& v, std::string_view name, std::uint64_t max) {
  if (!v.is_number_integer())
    return fail(fmt::format("invalid type for `{}`: expected an integer", name));
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
  }
  return fail(fmt::format("invalid value for `{}`: expected an integer from 0 to {}", name, max));
}

// Expects the pointers in the order of kNames, null where the input had no such key. They point
// into the caller's JSON, which must stay alive during the call.
Result<ChannelAuthorization> from_fields(const nlohmann::json* fields[8]) {
  static constexpr const char* kNames[8] = {"channel_uuid", "initiator_end_uuid", "responder_end_uuid",
                                            "protocol", "destination_port", "channel_name",
                                            "initiator_end_name", "responder_end_name"};
  // Must come before the reads below, which dereference these four without a check. A missing
  // required field is therefore reported ahead of a wrong type in an earlier one. A JSON null is
  // not missing here; it fails later as a type error.
  for (int i = 0; i < 4; ++i)
    if (fields[i] == nullptr) return fail(fmt::format("missing field `{}`", kNames[i]));
  ChannelAuthorization out;
  std::string* texts[3] = {&out.channel_uuid, &out.initiator_end_uuid, &out.responder_end_uuid};
  for (int i = 0; i < 3; ++i) {
    auto s = read_string(*fields[i], kNames[i]);
    if (!s) return std::unexpected(s.error());
    *texts[i] = std::move(*s);
  }
  auto protocol = read_unsigned(*fields[3], kNames[3], 255);
  if (!protocol) return std::unexpected(protocol.error());
  // The limit of 255 has been checked, so the narrowing loses nothing.
  out.protocol = static_cast<std::uint8_t>(*protocol);
  // Missing and null both leave the port empty, which stays distinct from a present port 0.
  if (fields[4] != nullptr && !fields[4]->is_null()) {
    auto port = read_unsigned(*fields[4], kNames[4], 65535);
    if (!port) return std::unexpected(port.error());
    out.destination_port = static_cast<std::uint16_t>(*port);
  }
  std::optional<std::string>* names[3] = {&out.channel_name, &out.initiator_end_name, &out.responder_end_name};
  for (int i = 0; i < 3; ++i) {
    // The optional names start at index 5, after the port: i = 0 reads channel_name, i = 2
    // responder_end_name.
    auto s = read_optional_string(fields[5 + i], kNames[5 + i]);
    if (!s) return std::unexpected(s.error());
    *names[i] = std::move(*s);
  }
  return out;
}

}  // namespace

// Only the part kept by shown_start is escaped and quoted; what shown_rest adds follows the
// closing quote, so it can't be mistaken for content.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, pass through
  // unchanged. As negative chars they would fall under the control character test.
  for (unsigned char c : shown_start(text)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out + shown_rest(text);
}

std::string to_debug_string(const ChannelAuthorization& a) {
  return fmt::format(
      "ChannelAuthorization {{ channel_uuid: {}, initiator_end_uuid: {}, responder_end_uuid: {}, "
      "protocol: {}, destination_port: {}, channel_name: {}, initiator_end_name: {}, "
      "responder_end_name: {} }}",
      debug_quote(a.channel_uuid), debug_quote(a.initiator_end_uuid), debug_quote(a.responder_end_uuid),
      a.protocol, a.destination_port ? fmt::format("Some({})", *a.destination_port) : std::string("None"),
      optional_quoted(a.channel_name), optional_quoted(a.initiator_end_name),
      optional_quoted(a.responder_end_name));
}

nlohmann::ordered_json to_json(const ChannelAuthorization& a) {
  // Absent values are written as null instead of being left out, which keeps all eight keys
  // present; the reader turns null back into an empty optional.
  auto optional = [](const auto& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  out["channel_uuid"] = a.channel_uuid;
  out["initiator_end_uuid"] = a.initiator_end_uuid;
  out["responder_end_uuid"] = a.responder_end_uuid;
  out["protocol"] = a.protocol;
  out["destination_port"] = optional(a.destination_port);
  out["channel_name"] = optional(a.channel_name);
  out["initiator_end_name"] = optional(a.initiator_end_name);
  out["responder_end_name"] = optional(a.responder_end_name);
  return out;
}

Result<ChannelAuthorization> channel_authorization_from_json(const nlohmann::json& value) {
  static constexpr const char* kNames[8] = {"channel_uuid", "initiator_end_uuid", "responder_end_uuid",
                                            "protocol", "destination_port", "channel_name",
                                            "initiator_end_name", "responder_end_name"};
  // Starts as all null pointers, so a key not found below stays marked as missing.
  const nlohmann::json* fields[8] = {};
  if (value.is_array()) {
    // In the array form position alone names the field, so the length must be exactly eight and an
    // absent optional value has to be given as null.
    if (value.size() < 8)
      return fail(fmt::format("invalid length {}, expected struct ChannelAuthorization with 8 elements",
                              value.size()));
    if (value.size() > 8)
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (std::size_t i = 0; i < 8; ++i) fields[i] = &value[i];
    return from_fields(fields);
  }
  if (!value.is_object()) return fail("invalid type: expected struct ChannelAuthorization");
  for (std::size_t i = 0; i < 8; ++i) {
    auto it = value.find(kNames[i]);
    if (it != value.end()) fields[i] = &*it;
  }
  return from_fields(fields);
}

// Stops at the first bad element and returns its error as it is, without the position. An empty
// array gives an empty list.
Result<std::vector<ChannelAuthorization>> channel_authorizations_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return fail("invalid type: expected a sequence");
  std::vector<ChannelAuthorization> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto a = channel_authorization_from_json(element);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace bm::agent

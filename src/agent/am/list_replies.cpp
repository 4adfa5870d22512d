/*
 * Turns a JSON list reply into typed values in two stages. array_under parses the body and takes
 * out the named array, and a failure there fails the whole call. Then each element is logged and
 * converted on its own by edge_from_reply or authorization_from_reply, which return the first
 * reason for refusal, and the loop logs that reason and goes on. An empty array, or one whose
 * elements are all refused, therefore gives an empty list and not an error.
 */
#include "agent/am/list_replies.h"

#include <arpa/inet.h>

#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/am/issued_credentials.h"
#include "agent/base/agent_log.h"
#include "common/sorted_equal.h"
#include "common/strict_json.h"

namespace bm::agent {
namespace {

// The element's text for log lines: a string as it is, anything else as JSON (cut
// short in the line like any text).
std::string field_text(const nlohmann::json& element, const char* key) {
  // A missing member reads as "None" in the log line, and a present null is dumped as "null", so
  // the two stay distinguishable.
  auto it = element.find(key);
  if (it == element.end()) return "None";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

Result<nlohmann::json> array_under(std::string_view body, const char* key) {
  auto parsed = parse_json(body);
  if (!parsed) return fail(fmt::format("the reply is not JSON: {}", parsed.error().message));
  nlohmann::json& document = *parsed;
  if (!document.is_object()) return fail("the reply is not a JSON object");
  auto it = document.find(key);
  if (it == document.end() || !it->is_array()) return fail(fmt::format("the reply has no `{}` array", key));
  // Returns a copy of the array, because the parsed document it lies in ends with this function.
  return *it;
}

// An IP address, or a host name of letters, digits, hyphens and underscores in dotted
// labels (a last dot allowed): what the edge's address may be before it is looked up or connected to.
bool is_host_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;  // the address parsers would stop there
  in6_addr address;
  // Addresses are tried first because an IPv6 address such as "::1" contains colons, which the
  // host name loop below refuses.
  if (::inet_pton(AF_INET, text.c_str(), &address) == 1 || ::inet_pton(AF_INET6, text.c_str(), &address) == 1)
    return true;
  if (text.empty() || text.size() > 253) return false;
  // Counts the characters of the current label. A dot resets it, and a dot found at zero means an
  // empty label: "a..b", ".a" and "." are refused, while "a.b." ends with the count at zero and
  // passes.
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return true;  // every label had a character; a last dot (a fully qualified name) is allowed
}

// A member that becomes a name, an address or part of a URL (a TLS server name, a DNS
// answer, a control request) must be a UUID: anything else is refused.
Result<std::string> uuid_member(const nlohmann::json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return fail(fmt::format("`{}` is missing or not a string", key));
  if (!is_uuid_text(it->get_ref<const std::string&>())) return fail(fmt::format("`{}` is not a UUID", key));
  return it->get<std::string>();
}

// For optional text: a missing member and one of another type both give nullopt, and the caller
// decides whether that refuses the element.
std::optional<std::string> string_member(const nlohmann::json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A non-negative integer not above max; anything else is refused with the reason.
Result<std::uint64_t> bounded_member(const nlohmann::json& element, const char* key, std::uint64_t max) {
  auto it = element.find(key);
  if (it == element.end()) return fail(fmt::format("`{}` is missing", key));
  // A number written with a fraction or exponent, such as 443.0, is held as floating point and
  // refused here.
  if (!it->is_number_integer()) return fail(fmt::format("`{}` is not an integer", key));
  // The parser holds non-negative integers as unsigned, so a negative one fails the first test.
  // Without that test, -1 would be converted to a huge unsigned value and the message would depend
  // on the comparison alone. With max 65535, 65535 passes and 65536 is refused.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max)
    return fail(fmt::format("`{}` {} is out of range", key, it->dump()));
  return it->get<std::uint64_t>();
}

// Each value is checked before the next is read, so the error names the first bad member. Nothing
// is built until all three have passed.
Result<EdgeInfo> edge_from_reply(const nlohmann::json& element) {
  if (!element.is_object()) return fail("not an object");
  auto uuid = uuid_member(element, "uuid");
  if (!uuid) return std::unexpected(uuid.error());
  auto address = string_member(element, "edge_address_or_hostname");
  if (!address) return fail("`edge_address_or_hostname` is missing or not a string");
  if (!is_host_text(*address)) return fail("`edge_address_or_hostname` is neither an IP address nor a host name");
  auto port = bounded_member(element, "edge_port", 65535);
  if (!port) return std::unexpected(port.error());
  return EdgeInfo{*uuid, fmt::format("https://{}:{}", *uuid, *port), *address, static_cast<std::uint16_t>(*port)};
}

Result<ChannelAuthorization> authorization_from_reply(const nlohmann::json& element) {
  if (!element.is_object()) return fail("not an object");
  ChannelAuthorization out;
  // Maps the reply's names to the struct's: "client" is the initiator and "resource" the
  // responder. The pointers refer to out, which outlives the loop.
  const std::pair<const char*, std::string*> texts[] = {
      {"uuid", &out.channel_uuid}, {"client", &out.initiator_end_uuid}, {"resource", &out.responder_end_uuid}};
  for (const auto& [key, target] : texts) {
    auto value = uuid_member(element, key);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  // The bound of 255 is what lets the cast to eight bits below keep the value.
  auto protocol = bounded_member(element, "protocol", 255);
  if (!protocol) return std::unexpected(protocol.error());
  out.protocol = static_cast<std::uint8_t>(*protocol);
  auto port_it = element.find("destination_port");
  // A missing port, null and 0 all leave destination_port as it was constructed. A value of
  // another type or above 65535, such as 70000, is not treated as absent: it refuses the whole
  // authorization.
  if (port_it != element.end() && !port_it->is_null()) {
    auto port = bounded_member(element, "destination_port", 65535);
    if (!port) return std::unexpected(port.error());
    if (*port != 0) out.destination_port = static_cast<std::uint16_t>(*port);
  }
  // The three names are optional, so a missing or mistyped one never refuses the authorization.
  out.channel_name = string_member(element, "channel_name");
  out.initiator_end_name = string_member(element, "client_end_name");
  out.responder_end_name = string_member(element, "resource_end_name");
  return out;
}

}  // namespace

Result<std::vector<EdgeInfo>> parse_edges_response(std::string_view body) {
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Successfully retrieved edges from Authorization Manager: {}", body);
  auto edges = array_under(body, "edges");
  if (!edges) return std::unexpected(edges.error());
  std::vector<EdgeInfo> out;
  for (const auto& element : *edges) {
    // Members can be looked up only in an object; any other element goes straight to the
    // conversion, which refuses it, and the warning then shows it dumped whole.
    if (element.is_object()) {
      AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Edge UUID: {}, Name: {}, AddressOrHostname: {}, Port: {}",
                field_text(element, "uuid"), field_text(element, "edge_name"), field_text(element, "edge_address_or_hostname"),
                field_text(element, "edge_port"));
    }
    auto edge = edge_from_reply(element);
    if (!edge) {
      AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Skipping edge {}: {}",
                element.is_object() ? field_text(element, "uuid") : element.dump(), edge.error().message);
      continue;
    }
    out.push_back(std::move(*edge));
  }
  return out;
}

Result<std::vector<ChannelAuthorization>> parse_channel_authorizations_response(std::string_view body) {
  AGENT_LOG(BaseWebTransport, Debug, kDirNone,
            "Successfully retrieved channel authorizations from Authorization Manager: {}", body);
  auto list = array_under(body, "channel_authorizations");
  if (!list) return std::unexpected(list.error());
  std::vector<ChannelAuthorization> out;
  for (const auto& element : *list) {
    if (element.is_object()) {
      auto port = element.find("destination_port");
      AGENT_LOG(BaseWebTransport, Debug, kDirNone,
                "Channel Authorization - Channel UUID: {}, Initiator End UUID: {}, Responder End UUID: {}, "
                "Protocol: {}, Destination Port: {}",
                field_text(element, "uuid"), field_text(element, "client"), field_text(element, "resource"),
                field_text(element, "protocol"),
                port == element.end() || port->is_null() ? std::string("None") : fmt::format("Some({})", port->dump()));
    }
    auto authorization = authorization_from_reply(element);
    if (!authorization) {
      AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Skipping channel authorization {}: {}",
                element.is_object() ? field_text(element, "uuid") : element.dump(), authorization.error().message);
      continue;
    }
    out.push_back(std::move(*authorization));
  }
  return out;
}

bool channel_authorizations_equal(const std::vector<ChannelAuthorization>& a,
                                  const std::vector<ChannelAuthorization>& b) {
  // The channel UUID is the sort key. The written return type makes the lambda hand out a
  // reference; without it each call would copy the string.
  return equal_sorted_by(a, b, [](const ChannelAuthorization& x) -> const std::string& { return x.channel_uuid; });
}

}  // namespace bm::agent

/*
 * Converts edge records between struct, JSON and log text, and compares lists of them. The reader
 * accepts an object or an array, reduces either to four pointers in field order and then validates
 * them in one place, so both forms share the same checks. All four fields are required, and
 * problems are returned as error results.
 */
#include "agent/model/edge_info.h"

#include <fmt/format.h>

#include "agent/model/channel_authorization.h"
#include "common/sorted_equal.h"

namespace bm::agent {

std::string to_debug_string(const EdgeInfo& e) {
  return fmt::format("EdgeInfo {{ uuid: {}, edge_endpoint: {}, edge_address_or_hostname: {}, edge_port: {} }}",
                     debug_quote(e.uuid), debug_quote(e.edge_endpoint), debug_quote(e.edge_address_or_hostname),
                     e.edge_port);
}

nlohmann::ordered_json to_json(const EdgeInfo& e) {
  nlohmann::ordered_json out;
  out["uuid"] = e.uuid;
  out["edge_endpoint"] = e.edge_endpoint;
  out["edge_address_or_hostname"] = e.edge_address_or_hostname;
  out["edge_port"] = e.edge_port;
  return out;
}

Result<EdgeInfo> edge_info_from_json(const nlohmann::json& value) {
  static constexpr const char* kNames[4] = {"uuid", "edge_endpoint", "edge_address_or_hostname", "edge_port"};
  const nlohmann::json* fields[4] = {};
  if (value.is_array()) {
    if (value.size() < 4)
      return fail(fmt::format("invalid length {}, expected struct EdgeInfo with 4 elements", value.size()));
    if (value.size() > 4) return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (std::size_t i = 0; i < 4; ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = value.find(kNames[i]);
      if (it != value.end()) fields[i] = &*it;
    }
  } else {
    return fail("invalid type: expected struct EdgeInfo");
  }
  // Guards the dereferences below. A key holding JSON null passes this test and is then refused
  // for its type or value.
  for (std::size_t i = 0; i < 4; ++i)
    if (fields[i] == nullptr) return fail(fmt::format("missing field `{}`", kNames[i]));
  EdgeInfo out;
  std::string* texts[3] = {&out.uuid, &out.edge_endpoint, &out.edge_address_or_hostname};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!fields[i]->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", kNames[i]));
    *texts[i] = fields[i]->get<std::string>();
  }
  // The type test comes first, so the number is fetched only when it is unsigned. 65535 passes;
  // 65536, -1, 443.0 and "443" all get this same message, and the cast below can't truncate.
  if (!fields[3]->is_number_unsigned() || fields[3]->get<std::uint64_t>() > 65535)
    return fail("invalid value for `edge_port`: expected an integer from 0 to 65535");
  out.edge_port = static_cast<std::uint16_t>(fields[3]->get<std::uint64_t>());
  return out;
}

// The first element that fails ends the read with its error; an empty array gives an empty list.
Result<std::vector<EdgeInfo>> edge_infos_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return fail("invalid type: expected a sequence");
  std::vector<EdgeInfo> out;
  for (const auto& element : value) {
    auto edge = edge_info_from_json(element);
    if (!edge) return std::unexpected(edge.error());
    out.push_back(std::move(*edge));
  }
  return out;
}

bool edges_equal(const std::vector<EdgeInfo>& a, const std::vector<EdgeInfo>& b) {
  // The spelled-out return type makes the key a reference to the element's own UUID; a deduced one
  // would copy the string at each call.
  return equal_sorted_by(a, b, [](const EdgeInfo& x) -> const std::string& { return x.uuid; });
}

}  // namespace bm::agent

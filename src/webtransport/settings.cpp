/*
 * Builds, writes and reads SETTINGS payloads as bare varint pairs of identifier and value; the
 * frame's own type and length are not handled here.
 */
#include "webtransport/settings.h"

#include <fmt/format.h>

#include "webtransport/varint.h"

namespace bm::webtransport {

const Settings& local_settings() {
  // The map sorts by identifier, so the pairs go out in ascending order however they are listed
  // here.
  static const Settings settings{
      {setting::kQpackMaxTableCapacity, 0},
      {setting::kEnableConnectProtocol, 1},
      {setting::kH3Datagram, 1},
      {setting::kEnableWebTransport, 1},
  };
  return settings;
}

Bytes serialize_settings(const Settings& settings) {
  Bytes out;
  for (const auto& [id, value] : settings) {
    append_varint(out, id);
    append_varint(out, value);
  }
  return out;
}

Result<Settings> parse_settings(ByteView payload) {
  Settings settings;
  ByteReader reader(payload);
  while (!reader.empty()) {
    auto id = reader.varint();
    auto value = reader.varint();
    if (!id || !value) return fail("SETTINGS frame ends inside a setting");
    // Other identifiers, known or not, are kept in the result for the caller to judge.
    if (*id >= 0x02 && *id <= 0x05) return fail(fmt::format("setting {:#x} is reserved", *id));
    if (!settings.emplace(*id, *value).second) {
      return fail(fmt::format("setting {:#x} appears twice", *id));
    }
  }
  return settings;
}

// A setting the peer left out counts as off, as does a value other than 1.
bool supports_webtransport(const Settings& peer) {
  auto is_one = [&](std::uint64_t id) {
    auto it = peer.find(id);
    return it != peer.end() && it->second == 1;
  };
  return is_one(setting::kH3Datagram) && is_one(setting::kEnableWebTransport);
}

}  // namespace bm::webtransport

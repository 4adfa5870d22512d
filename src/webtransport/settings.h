#pragma once
// The SETTINGS frame of the control stream. We send what current browsers need to open
// a WebTransport session (draft-02): H3_DATAGRAM and ENABLE_WEBTRANSPORT, plus extended
// CONNECT, and a zero QPACK table so that no peer uses the dynamic table with us.
#include <cstdint>
#include <map>

#include "common/error.h"
#include "webtransport/bytes.h"

namespace bm::webtransport {

namespace setting {
inline constexpr std::uint64_t kQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kH3Datagram = 0x33;
inline constexpr std::uint64_t kEnableWebTransport = 0x2b603742;
}  // namespace setting

using Settings = std::map<std::uint64_t, std::uint64_t>;

// The settings this endpoint announces, in the order they are written.
const Settings& local_settings();

// The payload of a SETTINGS frame holding the given settings.
Bytes serialize_settings(const Settings& settings);

// Reads a SETTINGS payload; a repeated identifier, an identifier reserved from HTTP/2 or a
// truncated pair is an error.
Result<Settings> parse_settings(ByteView payload);

// Whether the peer's settings let a WebTransport session run over this connection.
bool supports_webtransport(const Settings& peer);

}  // namespace bm::webtransport

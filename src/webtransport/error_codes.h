#pragma once
// Application error codes on the wire: the HTTP/3 ones, and the mapping of 32-bit
// WebTransport stream error codes into the HTTP/3 space (draft-02: a reserved block
// starting at 0x52e4a40fa8db with every 0x1f-th value left out for GREASE).
#include <cstdint>
#include <optional>

namespace bm::webtransport {

namespace h3_error {
inline constexpr std::uint64_t kNoError = 0x100;
inline constexpr std::uint64_t kGeneralProtocolError = 0x101;
inline constexpr std::uint64_t kInternalError = 0x102;
inline constexpr std::uint64_t kStreamCreationError = 0x103;
inline constexpr std::uint64_t kClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kFrameUnexpected = 0x105;
inline constexpr std::uint64_t kFrameError = 0x106;
inline constexpr std::uint64_t kExcessiveLoad = 0x107;
inline constexpr std::uint64_t kIdError = 0x108;
inline constexpr std::uint64_t kSettingsError = 0x109;
inline constexpr std::uint64_t kMissingSettings = 0x10a;
inline constexpr std::uint64_t kRequestRejected = 0x10b;
inline constexpr std::uint64_t kRequestCancelled = 0x10c;
inline constexpr std::uint64_t kMessageError = 0x10e;
inline constexpr std::uint64_t kQpackDecompressionFailed = 0x200;
inline constexpr std::uint64_t kDatagramError = 0x33;
// A WebTransport stream whose session is gone or was never accepted.
inline constexpr std::uint64_t kWebTransportSessionGone = 0x170d7b68;
}  // namespace h3_error

inline constexpr std::uint64_t kFirstWebTransportErrorCode = 0x52e4a40fa8db;
inline constexpr std::uint64_t kLastWebTransportErrorCode = 0x52e5ac983162;

// The HTTP/3 code that carries WebTransport stream error code n.
std::uint64_t webtransport_to_http3_error(std::uint32_t code);

// The WebTransport code an HTTP/3 code carries; nullopt for codes outside the block
// and for the GREASE values inside it.
std::optional<std::uint32_t> http3_to_webtransport_error(std::uint64_t code);

}  // namespace bm::webtransport

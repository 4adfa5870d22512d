/*
 * Builds and parses the payload of session close capsules and pulls capsules out of a byte stream.
 * The reader passes up only the close and drain types, so a caller that has ruled out drain can
 * hand the payload straight to the close parser. Sending shortens a long reason, while parsing
 * rejects one.
 */
#include "webtransport/capsule.h"

#include <fmt/format.h>

#include "common/utf8.h"
#include "webtransport/varint.h"

namespace bm::webtransport {
namespace {

TlvKind classify_capsule(std::uint64_t type) {
  return type == capsule_type::kCloseWebTransportSession || type == capsule_type::kDrainWebTransportSession
             ? TlvKind::kKeep
             : TlvKind::kSkip;
}

}  // namespace

Bytes close_session_capsule(const SessionClose& close) {
  std::string_view reason = close.reason;
  if (reason.size() > kMaxCloseReasonBytes) {
    // The byte at cut is the first one dropped, and the size check keeps that index in range. With
    // a three-byte character starting at index 1023, cut steps from 1024 to 1023 and the whole
    // character goes.
    std::size_t cut = kMaxCloseReasonBytes;
    // Step back over continuation bytes so the cut reason stays valid UTF-8.
    while (cut > 0 && (static_cast<std::uint8_t>(reason[cut]) & 0xc0) == 0x80) --cut;
    reason = reason.substr(0, cut);
  }
  // Most significant byte first: code 0x01020304 becomes 01 02 03 04.
  Bytes payload{static_cast<std::uint8_t>(close.code >> 24), static_cast<std::uint8_t>(close.code >> 16),
                static_cast<std::uint8_t>(close.code >> 8), static_cast<std::uint8_t>(close.code)};
  append(payload, as_bytes(reason));
  Bytes out;
  append_tlv(out, capsule_type::kCloseWebTransportSession, payload);
  return out;
}

Result<SessionClose> parse_close_session(ByteView payload) {
  ByteReader reader(payload);
  auto code = reader.u32();
  if (!code) return fail("session close capsule is shorter than its error code");
  const ByteView reason = reader.rest();
  if (reason.size() > kMaxCloseReasonBytes) {
    return fail(fmt::format("session close reason holds {} bytes", reason.size()));
  }
  std::string text(reason.begin(), reason.end());
  if (!is_valid_utf8(text)) return fail("session close reason is not UTF-8");
  return SessionClose{*code, std::move(text)};
}

CapsuleReader::CapsuleReader() : reader_(classify_capsule, 65536) {}

Result<std::optional<Capsule>> CapsuleReader::next() {
  auto capsule = reader_.next();
  if (capsule) return std::move(*capsule);
  return fail(fmt::format("capsule of type {:#x} holds {} bytes", capsule.error().type, capsule.error().length));
}

}  // namespace bm::webtransport

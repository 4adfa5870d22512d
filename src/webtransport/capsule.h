#pragma once
// Capsules carried in DATA frames on a session's CONNECT stream. Only the session-close
// and drain capsules mean anything to us; every other type (GREASE included) is skipped.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "webtransport/bytes.h"
#include "webtransport/tlv_reader.h"

namespace bm::webtransport {

namespace capsule_type {
inline constexpr std::uint64_t kCloseWebTransportSession = 0x2843;
inline constexpr std::uint64_t kDrainWebTransportSession = 0x78ae;
}  // namespace capsule_type

using Capsule = Tlv;

// The longest close reason a peer may send.
inline constexpr std::size_t kMaxCloseReasonBytes = 1024;

struct SessionClose {
  std::uint32_t code = 0;
  std::string reason;
  bool operator==(const SessionClose&) const = default;
};

// The close capsule (type, length, 32-bit code, reason); a reason longer than the limit
// is cut at a UTF-8 character boundary.
Bytes close_session_capsule(const SessionClose& close);

// Reads the payload of a close capsule: the code and a UTF-8 reason of at most 1024 bytes.
Result<SessionClose> parse_close_session(ByteView payload);

class CapsuleReader {
 public:
  CapsuleReader();
  void feed(ByteView data) { reader_.feed(data); }
  Result<std::optional<Capsule>> next();
  bool at_boundary() const { return reader_.at_boundary(); }

 private:
  TlvReader reader_;
};

}  // namespace bm::webtransport

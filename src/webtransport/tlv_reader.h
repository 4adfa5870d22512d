#pragma once
// Incremental reader of type-length-value records (varint type, varint length, payload),
// the shape shared by HTTP/3 frames and capsules. Records of types the reader does not
// know (GREASE among them) are skipped as they arrive, without being buffered.
#include <cstdint>
#include <expected>
#include <optional>

#include "webtransport/bytes.h"

namespace bm::webtransport {

struct Tlv {
  std::uint64_t type = 0;
  Bytes payload;
};

enum class TlvKind { kKeep, kSkip, kReject };

enum class TlvFault { kRejectedType, kOversized };

struct TlvError {
  TlvFault fault;
  std::uint64_t type = 0;
  std::uint64_t length = 0;
};

void append_tlv(Bytes& out, std::uint64_t type, ByteView payload);

class TlvReader {
 public:
  using Classifier = TlvKind (*)(std::uint64_t type);

  // Kept records longer than max_payload are refused.
  TlvReader(Classifier classify, std::size_t max_payload) : classify_(classify), max_payload_(max_payload) {}

  void feed(ByteView data);

  // The next complete kept record, or nullopt while more bytes are needed.
  std::expected<std::optional<Tlv>, TlvError> next();

  // True when no partial record is held, the only place a stream may end.
  bool at_boundary() const { return buffer_.empty() && skip_ == 0; }

 private:
  Classifier classify_;
  std::size_t max_payload_;
  Bytes buffer_;
  std::uint64_t skip_ = 0;
};

}  // namespace bm::webtransport

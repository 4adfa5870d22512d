/*
 * Cuts bytes that arrive in arbitrary pieces into type-length-value records. After each feed(),
 * next() is called until it gives nullopt; both share the unparsed bytes and the count of payload
 * still to drop.
 */
#include "webtransport/tlv_reader.h"

#include <algorithm>

#include "webtransport/varint.h"

namespace bm::webtransport {

void append_tlv(Bytes& out, std::uint64_t type, ByteView payload) {
  append_varint(out, type);
  append_varint(out, payload.size());
  append(out, payload);
}

void TlvReader::feed(ByteView data) {
  // While skip_ is above zero the buffer is empty, so new bytes continue the skipped payload.
  if (skip_ > 0) {
    const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, data.size()));
    skip_ -= skipped;
    data = data.subspan(skipped);
  }
  append(buffer_, data);
}

std::expected<std::optional<Tlv>, TlvError> TlvReader::next() {
  while (skip_ == 0) {
    ByteReader reader(buffer_);
    auto type = reader.varint();
    auto length = reader.varint();
    if (!type || !length) return std::nullopt;
    switch (classify_(*type)) {
      case TlvKind::kReject:
        return std::unexpected(TlvError{TlvFault::kRejectedType, *type, *length});
      case TlvKind::kSkip: {
        // For a length of 100 with 30 bytes at hand, 30 go now and feed() drops the other 70.
        const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(*length, reader.rest().size()));
        skip_ = *length - dropped;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(reader.consumed() + dropped));
        continue;
      }
      case TlvKind::kKeep:
        break;
    }
    // Checked before the payload has arrived, so an oversized record is refused without being
    // buffered.
    if (*length > max_payload_) return std::unexpected(TlvError{TlvFault::kOversized, *type, *length});
    auto payload = reader.take(static_cast<std::size_t>(*length));
    if (!payload) return std::nullopt;
    Tlv record{*type, Bytes(payload->begin(), payload->end())};
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(reader.consumed()));
    return record;
  }
  return std::nullopt;
}

}  // namespace bm::webtransport

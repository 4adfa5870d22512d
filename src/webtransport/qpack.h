#pragma once
// Header field sections of HEADERS frames, encoded and decoded with nghttp3's standalone
// QPACK coder. We announce a zero dynamic table, so sections use only the static table
// and literals (Required Insert Count 0) in both directions.
#include <string>
#include <vector>

#include "common/error.h"
#include "webtransport/bytes.h"

namespace bm::webtransport {

struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};

using HeaderFields = std::vector<HeaderField>;

Result<Bytes> encode_header_fields(const HeaderFields& fields);

// Refuses a section that refers to a dynamic table, since ours has no capacity.
Result<HeaderFields> decode_header_fields(ByteView section);

}  // namespace bm::webtransport

// A peer's header field section: QPACK decoding, then the CONNECT request and response
// checks built on the decoded fields.
#include "fuzz_input.h"
#include "webtransport/connect_request.h"
#include "webtransport/qpack.h"

using namespace bm::webtransport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = decode_header_fields(bm::fuzz::bytes(data, size));
  if (!fields) return 0;
  parse_connect_request(*fields);
  parse_response_status(*fields);
  // What was decoded can be encoded again.
  if (!encode_header_fields(*fields)) __builtin_trap();
  return 0;
}

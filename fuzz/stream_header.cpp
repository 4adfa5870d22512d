// The first bytes of a peer's streams: unidirectional stream types and WebTransport
// stream headers.
#include "fuzz_input.h"
#include "webtransport/stream_header.h"
#include "webtransport/varint.h"

using namespace bm::webtransport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = bm::fuzz::bytes(data, size);
  for (auto read : {read_uni_preface, read_bidi_preface}) {
    auto preface = read(input);
    if (preface && preface->length > input.size()) __builtin_trap();
  }
  ByteReader reader(input);
  while (reader.varint()) {
  }
  return 0;
}

// api-cache.json as the agent finds it in its home directory.
#include "agent/am/api_cache.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bm::fuzz::InputFile file("api-cache.json");
  if (auto cache = bm::agent::load_cache(file.write(bm::fuzz::text(data, size)))) {
    bm::agent::serialize_cache(*cache);
  }
  return 0;
}

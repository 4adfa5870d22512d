// brindlemoors-end.yaml as the agent reads it: target networks, logging levels, bearer.
#include "agent/core/end_config.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bm::fuzz::InputFile file("brindlemoors-end.yaml");
  const auto& path = file.write(bm::fuzz::text(data, size));
  bm::agent::load_end_config(path);
  bm::agent::load_logging_levels(path);
  bm::agent::load_edge_bearer(path);
  return 0;
}

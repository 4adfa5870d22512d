// brindlemoors-end.yaml: the strict single-document reader, and the agent's readings of
// the file (target networks, logging levels, bearer).
#include <string>

#include "agent/core/end_config.h"
#include "fuzz_input.h"
#include "shared/yaml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bm::fuzz::InputFile file("brindlemoors-end.yaml");
  const std::string text(bm::fuzz::text(data, size));
  bm::shared::load_yaml_mapping(text, "EndConfig");
  const auto& path = file.write(text);
  bm::agent::load_end_config(path);
  bm::agent::load_logging_levels(path);
  bm::agent::load_edge_bearer(path);
  return 0;
}

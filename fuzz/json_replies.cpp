// JSON from outside: both readers and the Authorization Manager's list replies.
#include "agent/am/list_replies.h"
#include "common/strict_json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = bm::fuzz::text(data, size);
  if (auto value = bm::parse_strict_json(body)) {
    // Whatever was accepted can be copied and written again.
    nlohmann::json copy = *value;
    copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  bm::parse_json(body);
  bm::agent::parse_edges_response(body);
  bm::agent::parse_channel_authorizations_response(body);
  return 0;
}

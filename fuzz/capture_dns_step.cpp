// A packet a local program sends, as the capture thread sees it: taken for DNS (a query
// answered or refused, a TCP connection refused) or framed for its flow.
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include "agent/base/agent_log.h"
#include "agent/dns/dns_query_hook.h"
#include "agent/packet/egress_capture_thread.h"
#include "fuzz_input.h"

using namespace bm::agent;

namespace {

struct Step {
  asio::io_context io;
  std::shared_ptr<DnsInjectQueue> replies = make_dns_inject_queue(io.get_executor());
  DnsQueryHook hook;

  Step() {
    DnsServer table;
    table.add_host_entry("6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b", asio::ip::make_address("172.21.0.3"));
    hook = make_dns_query_hook(std::move(table), replies);
    set_log_sink([](std::string_view) {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Step step;
  auto packet = bm::fuzz::bytes(data, size);
  auto frame = egress_frame_for(step.hook, packet);
  // A frame is the packet behind its 4-byte length.
  if (frame && frame->frame.size() != packet.size() + 4) __builtin_trap();
  bool answered = false;
  while (step.replies->try_receive([&](asio::error_code, std::vector<std::uint8_t> reply) {
    answered = true;
    // A reply is a whole IPv4 packet whose length field is its size.
    if (reply.size() < 40 || (reply[2] << 8 | reply[3]) != static_cast<int>(reply.size())) __builtin_trap();
  })) {
  }
  // What is answered is not also sent on.
  if (answered && frame) __builtin_trap();
  return 0;
}

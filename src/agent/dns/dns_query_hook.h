#pragma once
// The capture thread's DNS hook of an edge session: answers each captured query from the
// DNS table and offers the reply to the DNS inject queue, never waiting on it (a full
// queue drops the reply; the client retries). Closing the hook closes the queue.
#include <memory>

#include "agent/dns/dns_inject_task.h"
#include "agent/dns/dns_server.h"
#include "agent/packet/egress_capture_thread.h"

namespace bm::agent {

DnsQueryHook make_dns_query_hook(DnsServer dns, std::shared_ptr<DnsInjectQueue> queue);

}  // namespace bm::agent

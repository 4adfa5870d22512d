// Refusals on macOS: the system tells only a connected socket, by failing its next read
// with ECONNREFUSED, without saying which datagram or who refused it; the endpoints'
// sockets are not connected (one socket serves many peers), so they hear of none and
// a connection to a peer that is gone ends by its idle time-out.
#ifdef __APPLE__
#include "platform/udp_refusals.h"

namespace bm::platform {

bool enable_refusal_reports(int) { return false; }

RefusalRead read_refusal(int, DatagramRefusal&) { return RefusalRead::None; }

}  // namespace bm::platform
#endif  // __APPLE__

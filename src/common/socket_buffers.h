#pragma once
// Large socket buffers for sockets that carry bursts of datagrams.

namespace bm {

// Sets both buffers of socket `fd` to `bytes`: beyond the system's limit where the
// system allows that to a privileged process, else as far as the limit allows. A burst
// larger than the receive buffer is dropped by the kernel.
void enlarge_socket_buffers(int fd, int bytes);

}  // namespace bm

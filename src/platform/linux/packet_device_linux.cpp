// The packet device on Linux: a packet socket on "lo". A packet that crosses the
// loopback interface leaves and arrives again; only the arriving copy is kept (a socket
// bound to one protocol sees no leaving copies, and the filter and the read check the
// packet type anyway). Injected packets are sent with an all-zero link address so that they
// arrive as if looped back; route_localnet lets such packets carry 127.0.0.1 as their
// destination.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/packet_device.h"
#include "platform/wake_wait.h"

namespace bm::platform {

namespace {

constexpr const char* kInterface = "lo";
constexpr int kReceiveBufferBytes = 524288;
// Packets handed to the kernel per write call (a largest packet is five fragments).
constexpr std::size_t kWriteBatch = 32;

// Classic BPF over the IP packet: drop the leaving copy, non-IPv4 packets and packets
// outside every range. Each range is tested in its own block, so no jump grows with the
// number of ranges.
std::vector<sock_filter> capture_filter(std::span<const Ipv4Range> ranges) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  for (const Ipv4Range& range : ranges) {
    std::uint32_t mask = range.mask.to_uint32();
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 16));
    program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, range.network.to_uint32() & mask, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  return program;
}

class LinuxPacketDevice final : public PacketDevice {
 public:
  LinuxPacketDevice(int socket, int wake, int ifindex) : socket_(socket), wake_(wake), ifindex_(ifindex) {}
  ~LinuxPacketDevice() override { close(); }

  Result<void> read_packets(std::vector<std::span<const std::uint8_t>>& packets,
                            std::span<const Ipv4Range> ranges) override {
    packets.clear();
    if (!slots_) prepare_slots();
    for (;;) {
      if (!drained_) {
        // Everything already waiting in one call; MSG_DONTWAIT also keeps it from waiting
        // for a full batch.
        int n = ::recvmmsg(socket_, headers_.data(), static_cast<unsigned>(headers_.size()), MSG_DONTWAIT, nullptr);
        if (n > 0) {
          // Fewer than asked: nothing more is waiting, so the next read starts with the
          // wait instead of a read that finds nothing.
          drained_ = static_cast<std::size_t>(n) < headers_.size();
          keep_targets(static_cast<std::size_t>(n), packets, ranges);
          if (!packets.empty()) return {};
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail("read: " + os_error_text(errno));
      }
      drained_ = false;
      auto waited = wait_readable_or_woken(socket_, wake_);
      if (!waited) return std::unexpected(waited.error());
      if (*waited == WaitOutcome::Woken) return {};
    }
  }

  WriteOutcome write_packets(std::span<const GatheredPacket> packets) override {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = ifindex_;
    to.sll_halen = ETH_ALEN;  // sll_addr stays all zero: the loopback interface's own address
    // On the stack: injecting tasks on several threads share the socket.
    mmsghdr headers[kWriteBatch];
    iovec vectors[kWriteBatch][2];
    WriteOutcome outcome;
    while (outcome.written < packets.size()) {
      const std::size_t count = std::min(kWriteBatch, packets.size() - outcome.written);
      std::memset(headers, 0, count * sizeof headers[0]);
      for (std::size_t i = 0; i < count; ++i) {
        const GatheredPacket& packet = packets[outcome.written + i];
        vectors[i][0] = {const_cast<std::uint8_t*>(packet.head.data()), packet.head.size()};
        vectors[i][1] = {const_cast<std::uint8_t*>(packet.body.data()), packet.body.size()};
        headers[i].msg_hdr.msg_name = &to;
        headers[i].msg_hdr.msg_namelen = sizeof to;
        headers[i].msg_hdr.msg_iov = vectors[i];
        headers[i].msg_hdr.msg_iovlen = packet.body.empty() ? 1 : 2;
      }
      // Sends in order and stops at the first refused packet: the count before it, or -1
      // when it was the first.
      int sent = ::sendmmsg(socket_, headers, static_cast<unsigned>(count), 0);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) {
        outcome.failure = Error{"sendmmsg(): " + os_error_text(errno)};
        return outcome;
      }
      outcome.written += static_cast<std::size_t>(sent);
    }
    return outcome;
  }

  void set_capture_ranges(std::span<const Ipv4Range> ranges) override {
    std::vector<sock_filter> program = capture_filter(ranges);
    if (program.size() > BPF_MAXINSNS) return;  // too many ranges for the kernel: read_packets filters alone
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // Without the filter every loopback packet reaches read_packets, which still checks it.
    (void)::setsockopt(socket_, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
  }

  void interrupt() override {
    std::uint64_t one = 1;
    // Only fails when the counter is already set, which wakes the reader all the same.
    [[maybe_unused]] const auto ignored = ::write(wake_, &one, sizeof one);
  }

  void close() override {
    if (socket_ >= 0) ::close(socket_);
    if (wake_ >= 0) ::close(wake_);
    socket_ = -1;
    wake_ = -1;
  }

 private:
  // The slots are made at the first read, so a device that only injects never holds
  // them, and left uninitialised: a page costs memory only once a packet reaches it.
  void prepare_slots() {
    slots_ = std::make_unique_for_overwrite<std::uint8_t[]>(kCaptureBatch * kCapturedPacketLimit);
    vectors_.resize(kCaptureBatch);
    senders_.resize(kCaptureBatch);
    headers_.resize(kCaptureBatch);
    for (std::size_t i = 0; i < kCaptureBatch; ++i) {
      vectors_[i] = {slots_.get() + i * kCapturedPacketLimit, kCapturedPacketLimit};
      headers_[i].msg_hdr.msg_iov = &vectors_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
      headers_[i].msg_hdr.msg_name = &senders_[i];
      headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_ll);
    }
  }

  void keep_targets(std::size_t received, std::vector<std::span<const std::uint8_t>>& packets,
                    std::span<const Ipv4Range> ranges) {
    for (std::size_t i = 0; i < received; ++i) {
      std::span<const std::uint8_t> packet(slots_.get() + i * kCapturedPacketLimit,
                                           std::min<std::size_t>(headers_[i].msg_len, kCapturedPacketLimit));
      if (senders_[i].sll_pkttype != PACKET_OUTGOING && addressed_to_target(packet, ranges)) packets.push_back(packet);
    }
    // recvmmsg shortens the sender's length of every message it fills.
    for (mmsghdr& header : headers_) header.msg_hdr.msg_namelen = sizeof(sockaddr_ll);
  }

  int socket_;
  int wake_;
  int ifindex_;
  bool drained_ = false;  // the last read took all that was waiting
  std::unique_ptr<std::uint8_t[]> slots_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_ll> senders_;
  std::vector<mmsghdr> headers_;
};

Result<std::shared_ptr<PacketDevice>> open_packet_socket(PacketDeviceReport& report) {
  int socket = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (socket < 0) {
    report.error("Can't open packet socket.");
    report.console_error("socket: " + os_error_text(errno));
    return fail("socket");
  }
  unsigned ifindex = ::if_nametoindex(kInterface);
  sockaddr_ll bound{};
  bound.sll_family = AF_PACKET;
  bound.sll_protocol = htons(ETH_P_IP);
  bound.sll_ifindex = static_cast<int>(ifindex);
  if (ifindex == 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) < 0) {
    report.console_error("bind(lo): " + os_error_text(errno));
    ::close(socket);
    return fail("bind");
  }
  report.console(fmt::format("Opened packet socket on {}", kInterface));
  int size = kReceiveBufferBytes;
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
    (void)::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  socklen_t size_length = sizeof size;
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &size_length) == 0) {
    report.console(fmt::format("Packet socket buffer size set to {}", size));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    report.console_error("eventfd: " + os_error_text(errno));
    ::close(socket);
    return fail("eventfd");
  }
  report.info(fmt::format("Packet socket is set up on interface: {}", kInterface));
  return std::make_shared<LinuxPacketDevice>(socket, wake, static_cast<int>(ifindex));
}

}  // namespace

std::string_view loopback_interface_name() { return kInterface; }
std::string_view packet_handler_start_line() { return "Running packet handler logic for Linux"; }

Result<std::shared_ptr<PacketDevice>> open_loopback_packet_device(CommandRunner& runner, PacketDeviceReport& report) {
  auto device = open_packet_socket(report);
  if (!device) {
    report.error("Failed at open_packet_socket");
    return device;
  }
  // Injected packets are addressed to 127.0.0.1 but carry no route from the output path.
  Result<ProcessOutput> sysctl = runner.run({"/usr/sbin/sysctl", "-w", "net.ipv4.conf.lo.route_localnet=1"});
  if (!sysctl || sysctl->exit_code != 0) {
    report.error(fmt::format("Failed to set net.ipv4.conf.lo.route_localnet=1: {}",
                             sysctl ? sysctl->standard_error : sysctl.error().message));
  }
  return device;
}

}  // namespace bm::platform

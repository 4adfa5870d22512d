// Packets per second and MB/s through the packet device on "lo": capture of datagrams
// sent to a pseudo address, and injection of datagrams with a pseudo source to a
// server on 127.0.0.1. Runs in a network namespace of its own; needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "agent/packet/packet_handler.h"
#include "agent/packet/packet_injection.h"
#include "common/process_runner.h"

namespace {

using Clock = std::chrono::steady_clock;
using bm::agent::PacketHandlerContext;

constexpr int kPackets = 200000;
const bm::platform::Ipv4Range kPseudoNetwork{bm::Ipv4Address{{172, 21, 0, 0}}, bm::Ipv4Address{{255, 255, 0, 0}}};

void print(const char* what, std::size_t size, std::size_t packets, Clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("%-34s %6zu bytes  %9zu packets  %10.0f packets/s  %8.1f MB/s\n", what, size, packets,
              static_cast<double>(packets) / seconds, static_cast<double>(packets * size) / seconds / 1e6);
}

sockaddr_in endpoint(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// UDP datagrams of size bytes (IPv4 included) sent to 172.21.0.2, read back from a
// device of its own (the interrupt that ends the run is final for a device).
void bench_capture(std::size_t size) {
  auto opened = bm::agent::initialize_packet_handler();
  if (!opened) return;
  PacketHandlerContext& context = *opened;
  bm::agent::add_target_ipv4_address_range(context, kPseudoNetwork);
  int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in peer = endpoint("172.21.0.2", 9);
  std::vector<char> payload(size - 28, 'x');
  std::atomic<bool> sending{true};
  std::vector<std::uint8_t> dest(65536);
  std::size_t captured = 0;
  auto start = Clock::now();
  auto last = start;
  std::thread send_thread([&] {
    for (int i = 0; i < kPackets; ++i) {
      ::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sending = false;
    context.device->interrupt();
  });
  while (bm::agent::read_captured_packet(context, dest).status == bm::agent::CaptureStatus::Packet) {
    ++captured;
    last = Clock::now();
  }
  send_thread.join();
  print("capture (read_captured_packet)", size, captured, last - start);
  std::printf("%-34s %9zu of %d datagrams captured\n", "", captured, kPackets);
  ::close(sender);
  context.close();
}

// UDP datagrams from 172.21.0.2 injected towards a server on 127.0.0.1.
void bench_injection(const PacketHandlerContext& context, std::size_t size) {
  int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  int buffer = 16 << 20;
  ::setsockopt(server, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  sockaddr_in local = endpoint("127.0.0.1", 0);
  ::bind(server, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t length = sizeof local;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&local), &length);
  timeval wait{0, 300000};
  ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  std::vector<std::uint8_t> packet(size, 0);
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>(size >> 8), packet[3] = static_cast<std::uint8_t>(size);
  packet[8] = 64, packet[9] = 17;
  packet[12] = 172, packet[13] = 21, packet[14] = 0, packet[15] = 2;
  packet[20] = 0x0F, packet[21] = 0xA0;  // source port 4000
  std::memcpy(&packet[22], &local.sin_port, 2);
  packet[24] = static_cast<std::uint8_t>((size - 20) >> 8), packet[25] = static_cast<std::uint8_t>(size - 20);

  std::atomic<std::size_t> received{0};
  std::thread sink([&] {
    std::vector<char> data(65536);
    while (::recv(server, data.data(), data.size(), 0) > 0) ++received;
  });
  auto start = Clock::now();
  std::size_t injected = 0;
  for (int i = 0; i < kPackets; ++i) {
    if (bm::agent::inject_ingress_packet(context, packet, packet.size()) != 0) ++injected;
  }
  auto elapsed = Clock::now() - start;
  sink.join();
  print("injection (inject_ingress_packet)", size, injected, elapsed);
  std::printf("%-34s %9zu of %zu datagrams reached the server\n", "", received.load(), injected);
  ::close(server);
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::puts("packet_path_bench needs root (a network namespace and a packet socket); nothing measured");
    return 0;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return 1;
  }
  auto up = bm::run_process({"/usr/sbin/ip", "link", "set", "lo", "up"});
  if (!up || up->exit_code != 0) return 1;
  for (std::size_t size : {100, 1400}) bench_capture(size);
  auto context = bm::agent::initialize_packet_handler();
  if (!context) return 1;
  bm::agent::add_target_ipv4_address_range(*context, kPseudoNetwork);
  for (std::size_t size : {100, 1400, 40000}) bench_injection(*context, size);
  context->close();
  return 0;
}

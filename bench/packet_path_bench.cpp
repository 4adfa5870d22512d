// Packets per second and MB/s through the packet device on "lo": capture of datagrams
// sent to a pseudo address up to the egress queue's reader, and injection of datagrams
// with a pseudo source to a server on 127.0.0.1. Runs in a network namespace of its own;
// needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "agent/base/agent_log.h"
#include "agent/packet/egress_capture_thread.h"
#include "agent/packet/egress_queue.h"
#include "agent/packet/frame_buffer_pool.h"
#include "agent/packet/packet_handler.h"
#include "agent/packet/packet_injection.h"
#include "common/process_runner.h"

namespace {

using Clock = std::chrono::steady_clock;
using bm::agent::PacketHandlerContext;

constexpr int kPackets = 200000;
constexpr int kRuntimeThreads = 4;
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

// CPU time of the whole process and context switches, less those of the calling thread.
struct Usage {
  double cpu_seconds = 0;
  long switches = 0;
};

Usage usage(int who) {
  rusage r{};
  ::getrusage(who, &r);
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(r.ru_utime) + seconds(r.ru_stime), r.ru_nvcsw + r.ru_nivcsw};
}

// The capture path of an edge session as the agent runs it: UDP datagrams of size bytes
// (IPv4 included) sent to 172.21.0.2 are read by the egress capture thread and handed
// over the egress queue to a reader task on a pool of runtime threads. Prints what
// reached the reader, and the CPU time and context switches per packet of everything
// but the sending thread. Uses a device of its own (an interrupt is final for a device).
void bench_capture(std::size_t size) {
  auto opened = bm::agent::initialize_packet_handler();
  if (!opened) return;
  PacketHandlerContext& context = *opened;
  bm::agent::add_target_ipv4_address_range(context, kPseudoNetwork);

  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  auto egress = bm::agent::make_egress_queue(runtime.get_executor());
  std::atomic<std::size_t> delivered{0};
  std::atomic<long> last_ns{0};
  asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        std::vector<bm::agent::EgressFrame> burst;
        while (co_await egress->receive(burst)) {
          delivered += burst.size();
          // As the inner stream writer does once a frame is sent.
          for (auto& item : burst) bm::agent::captured_frame_buffers().give_back(std::move(item.frame));
          last_ns = Clock::now().time_since_epoch().count();
        }
      },
      asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < kRuntimeThreads; ++i) pool.emplace_back([&runtime] { runtime.run(); });

  bm::agent::DnsQueryHook no_dns{[](std::span<const std::uint8_t>) { return false; }, [] {}};
  // The drop warnings of a full queue would flood the figures.
  bm::agent::DEBUG_BASE_WEBTRANSPORT_LOGGING_LEVEL = 4;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const Usage before = usage(RUSAGE_SELF);
  Usage sender_usage;
  const auto start = Clock::now();
  {
    bm::agent::EgressCaptureThread capture({context.clone(), stop, no_dns, egress});
    std::thread send_thread([&] {
      int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in peer = endpoint("172.21.0.2", 9);
      std::vector<char> payload(size - 28, 'x');
      for (int i = 0; i < kPackets; ++i) {
        ::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      }
      ::close(sender);
      sender_usage = usage(RUSAGE_THREAD);
    });
    send_thread.join();
    // Until the reader has seen nothing new for a while: the rest was dropped.
    std::size_t seen = 0;
    do {
      seen = delivered.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (seen != delivered.load());
    capture.request_stop();
  }
  const Usage after = usage(RUSAGE_SELF);
  work.reset();
  for (auto& t : pool) t.join();
  const std::size_t packets = delivered.load();
  print("capture thread -> egress queue", size, packets, Clock::duration(last_ns.load()) - start.time_since_epoch());
  const double cpu = after.cpu_seconds - before.cpu_seconds - sender_usage.cpu_seconds;
  const long switches = after.switches - before.switches - sender_usage.switches;
  std::printf("%-34s %9zu of %d datagrams delivered, %.2f us CPU and %.2f context switches per packet\n", "",
              packets, kPackets, cpu * 1e6 / static_cast<double>(packets),
              static_cast<double>(switches) / static_cast<double>(packets));
  context.close();
}

// UDP datagrams from 172.21.0.2 injected towards a server on 127.0.0.1, as a channel's
// receive loop injects them: from its buffer, with the peer's pseudo source.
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

  const bm::Ipv4Address source{{172, 21, 0, 2}};
  std::atomic<std::size_t> received{0};
  std::thread sink([&] {
    std::vector<char> data(65536);
    while (::recv(server, data.data(), data.size(), 0) > 0) ++received;
  });
  const Usage before = usage(RUSAGE_THREAD);
  auto start = Clock::now();
  std::size_t injected = 0;
  for (int i = 0; i < kPackets; ++i) {
    if (bm::agent::inject_ingress_packet_from(context, packet, source) != 0) ++injected;
  }
  auto elapsed = Clock::now() - start;
  const Usage after = usage(RUSAGE_THREAD);
  sink.join();
  print("injection (channel receive path)", size, injected, elapsed);
  // The injecting thread's CPU includes the kernel's delivery of each packet.
  std::printf("%-34s %9zu of %zu datagrams reached the server, %.2f us CPU per packet\n", "", received.load(),
              injected, (after.cpu_seconds - before.cpu_seconds) * 1e6 / static_cast<double>(injected));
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

// delay-line: forwards every Ethernet frame between two interfaces after a fixed delay,
// dropping a share of them. Run in a namespace of its own between an end and the bridge
// (scripts/lib/ends_world.sh), with offloads off so frames are the size the wire carries.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <CLI/CLI.hpp>

#include "frame_queue.h"

namespace {

using bm::delayline::Clock;
using bm::delayline::FrameQueue;
using bm::delayline::LineSettings;

// A raw socket that sees every frame arriving on INTERFACE (not the ones it sends) and
// sends frames out of it as they are. -1 with a message on failure.
int open_interface(const std::string& interface) {
  unsigned index = if_nametoindex(interface.c_str());
  if (index == 0) {
    std::fprintf(stderr, "delay-line: no interface %s\n", interface.c_str());
    return -1;
  }
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) {
    std::perror("delay-line: packet socket");
    return -1;
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  packet_mreq promiscuous{};
  promiscuous.mr_ifindex = static_cast<int>(index);
  promiscuous.mr_type = PACKET_MR_PROMISC;
  int one = 1;
  // Room for the bursts that arrive while the loop sends what came due.
  int buffer = 8 << 20;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) != 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    std::fprintf(stderr, "delay-line: %s: %s\n", interface.c_str(), std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

struct Direction {
  int in;
  int out;
  FrameQueue queue;
  bool blocked = false;  // the out socket refused a frame; wait until it takes one
};

// Sends what has come due; stops at a socket that takes no more for now.
void send_due(Direction& direction, Clock::time_point now) {
  while (direction.queue.has_frame() && direction.queue.next_due() <= now) {
    auto frame = direction.queue.front();
    if (send(direction.out, frame.data(), frame.size(), 0) < 0) {
      if (errno == EAGAIN || errno == ENOBUFS) {
        direction.blocked = true;
        return;
      }
      // A frame the interface refuses (e.g. larger than its MTU) is lost, as on a wire.
    }
    direction.blocked = false;
    direction.queue.pop();
  }
}

void receive_all(Direction& direction, Clock::time_point now) {
  static std::array<std::byte, 65536> frame;
  for (int batch = 0; batch < 256; ++batch) {
    ssize_t size = recv(direction.in, frame.data(), frame.size(), MSG_TRUNC);
    if (size < 0) return;
    if (static_cast<std::size_t>(size) > frame.size()) continue;
    direction.queue.push(std::span(frame.data(), static_cast<std::size_t>(size)), now);
  }
}

int run(const std::string& first, const std::string& second, const LineSettings& settings,
        std::uint64_t seed) {
  int a = open_interface(first);
  int b = open_interface(second);
  if (a < 0 || b < 0) return 1;
  std::array<Direction, 2> directions{Direction{a, b, FrameQueue(settings, seed)},
                                      Direction{b, a, FrameQueue(settings, seed + 1)}};
  std::printf("delay-line: forwarding between %s and %s, %lld us each way, %.3f %% lost\n", first.c_str(),
              second.c_str(), static_cast<long long>(settings.delay.count()), settings.loss_share * 100);
  std::fflush(stdout);
  while (true) {
    auto now = Clock::now();
    for (auto& direction : directions) send_due(direction, now);
    std::array<pollfd, 2> fds{};
    auto wait = Clock::duration::max();
    for (std::size_t i = 0; i < 2; ++i) {
      fds[i] = {directions[i].in, POLLIN, 0};
      auto& queue = directions[i].queue;
      if (queue.has_frame() && !directions[i].blocked) wait = std::min(wait, queue.next_due() - now);
    }
    for (auto& direction : directions) {
      if (!direction.blocked) continue;
      // The refused frame goes when its socket has room again.
      (direction.out == fds[0].fd ? fds[0] : fds[1]).events |= POLLOUT;
    }
    timespec timeout{};
    timespec* timeout_pointer = nullptr;
    if (wait != Clock::duration::max()) {
      auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wait, Clock::duration::zero()));
      timeout.tv_sec = static_cast<time_t>(nanoseconds.count() / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(nanoseconds.count() % 1'000'000'000);
      timeout_pointer = &timeout;
    }
    if (ppoll(fds.data(), fds.size(), timeout_pointer, nullptr) < 0 && errno != EINTR) {
      std::perror("delay-line: ppoll");
      return 1;
    }
    now = Clock::now();
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].revents & POLLOUT) {
        for (auto& direction : directions) {
          if (direction.out == fds[i].fd) direction.blocked = false;
        }
      }
      if (fds[i].revents & POLLIN) receive_all(directions[i], now);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Forwards frames between two interfaces after a delay, dropping a share"};
  std::string first;
  std::string second;
  double delay_ms = 0;
  double loss_percent = 0;
  std::size_t limit = 16u << 20;
  std::uint64_t seed = 1;
  app.add_option("first", first, "Interface")->required();
  app.add_option("second", second, "Interface")->required();
  app.add_option("--delay-ms", delay_ms, "Delay each way, in milliseconds")->check(CLI::Range(0.0, 10000.0));
  app.add_option("--loss-percent", loss_percent, "Share of frames dropped each way")->check(CLI::Range(0.0, 100.0));
  app.add_option("--limit-bytes", limit, "Most bytes held each way; frames beyond are dropped")
      ->check(CLI::Range(std::size_t{1} << 16, std::size_t{1} << 30));
  app.add_option("--seed", seed, "Seed of the loss decisions");
  CLI11_PARSE(app, argc, argv);
  LineSettings settings;
  settings.delay = std::chrono::microseconds(static_cast<long long>(delay_ms * 1000));
  settings.loss_share = loss_percent / 100;
  settings.byte_limit = limit;
  return run(first, second, settings, seed);
}

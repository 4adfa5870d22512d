// The packet path on a real loopback interface, inside a network namespace that each
// test makes for itself. Traffic goes only to 127.0.0.1 and to pseudo addresses that the
// namespace routes to its own "lo".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/dns/dns_inject_task.h"
#include "agent/dns/dns_query_hook.h"
#include "agent/packet/egress_capture_thread.h"
#include "agent/packet/packet_injection.h"
#include "agent/packet/support/loopback_namespace.h"
#include "support/packet_builder.h"

namespace bm::agent {
namespace {

using namespace test;
using namespace std::chrono_literals;

sockaddr_in endpoint(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A socket closed with the test.
struct Socket {
  explicit Socket(int type) : fd(::socket(AF_INET, type, 0)) {}
  ~Socket() { ::close(fd); }
  // Two owners would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Port 0 lets the kernel choose a free port, which getsockname() reads back. The receive timeout
  // of five seconds turns a lost packet into a failed test instead of a hang.
  std::uint16_t bind_loopback() {
    sockaddr_in a = endpoint("127.0.0.1", 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return ntohs(a.sin_port);
  }
  int fd;
};

// Nothing runs until a test asks for it: start_capture() fills egress_ from the device, and
// start_dns_inject_task() serves the dns_queue_ that the capture hook was built with. Tests
// inject, or read captured packets directly, through context_.
class PacketPath : public LoopbackNamespace {
 protected:
  void TearDown() override {
    // Both threads have to end before the base class takes the namespace down. The capture goes
    // first because it feeds the queues.
    capture_.reset();
    if (io_thread_.joinable()) {
      // Without the guard, run() returns as soon as the DNS task has finished too; join() would
      // otherwise wait forever.
      work_.reset();
      io_thread_.join();
    }
    LoopbackNamespace::TearDown();
  }

  void start_capture() {
    capture_.emplace(EgressCaptureInputs{context_.clone(), std::make_shared<std::atomic<bool>>(false),
                                         make_dns_query_hook(dns_, dns_queue_), egress_});
  }

  // Only tests that call this run io_. The others empty egress_ with take_waiting(), which needs
  // no running executor.
  void start_dns_inject_task() {
    asio::co_spawn(io_, run_dns_inject_task(context_.clone(), dns_queue_), asio::detached);
    io_thread_ = std::thread([this] { io_.run(); });
  }

  // Frames that reach the egress queue within the time given.
  std::vector<EgressFrame> frames_within(std::chrono::milliseconds window) {
    std::vector<EgressFrame> frames;
    // The whole window is used even after frames have arrived, so a late duplicate is still
    // collected.
    auto deadline = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<EgressFrame> taken = egress_->take_waiting();
      if (taken.empty()) std::this_thread::sleep_for(2ms);
      for (EgressFrame& f : taken) frames.push_back(std::move(f));
    }
    return frames;
  }

  // The first frame to the peer port, waiting up to a few seconds.
  std::optional<EgressFrame> frame_to(std::uint16_t peer_port) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Frames to other ports are dropped, and so is whatever follows the match in the same 20 ms
      // slice. A later call cannot find them again.
      for (auto& f : frames_within(20ms))
        if (f.key.peer_port == peer_port) return f;
    }
    return std::nullopt;
  }

  // Declared first because the guard and both queues are built from it; it is therefore also
  // destroyed after them.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::thread io_thread_;
  DnsServer dns_;
  std::shared_ptr<DnsInjectQueue> dns_queue_ = make_dns_inject_queue(io_.get_executor());
  std::shared_ptr<EgressQueue> egress_ = make_egress_queue(io_.get_executor());
  std::optional<EgressCaptureThread> capture_;
};

// Strips the four bytes in front of the packet; the frame must hold at least those.
Bytes packet_of(const EgressFrame& f) { return Bytes(f.frame.begin() + 4, f.frame.end()); }

// A packet on "lo" passes the device twice, once going out and once coming in, so a capture could
// easily report it twice.
TEST_F(PacketPath, tcp_connect_and_udp_datagram_are_captured_once_each) {
  start_capture();
  Socket datagram(SOCK_DGRAM);
  sockaddr_in udp_peer = endpoint("172.21.0.2", 7000);
  ASSERT_EQ(::sendto(datagram.fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&udp_peer), sizeof udp_peer), 5);
  // Non-blocking, so connect() sends the SYN and returns without waiting for an answer.
  Socket stream(SOCK_STREAM | SOCK_NONBLOCK);
  sockaddr_in tcp_peer = endpoint("172.21.0.2", 7001);
  ::connect(stream.fd, reinterpret_cast<sockaddr*>(&tcp_peer), sizeof tcp_peer);

  std::vector<EgressFrame> udp_frames, tcp_frames;
  auto sort = [&](std::vector<EgressFrame> frames) {
    for (auto& f : frames) {
      if (f.key.protocol == 17 && f.key.peer_port == 7000) udp_frames.push_back(f);
      if (f.key.protocol == 6 && f.key.peer_port == 7001) tcp_frames.push_back(f);
    }
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((udp_frames.empty() || tcp_frames.empty()) && std::chrono::steady_clock::now() < deadline) {
    sort(frames_within(10ms));
  }
  sort(frames_within(200ms));  // a second copy of a looped packet would be here by now
  // A retransmitted SYN differs in its TCP time stamp; a duplicate copy would not.
  for (std::size_t i = 0; i < tcp_frames.size(); ++i) {
    for (std::size_t k = i + 1; k < tcp_frames.size(); ++k) EXPECT_NE(tcp_frames[i].frame, tcp_frames[k].frame);
  }
  // The kernel may repeat an unanswered SYN, so one or more TCP frames are fine. It never repeats
  // a datagram, so the UDP count must be exactly one.
  ASSERT_GE(tcp_frames.size(), 1u);
  ASSERT_EQ(udp_frames.size(), 1u);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const auto pseudo = asio::ip::make_address("172.21.0.2");
  for (const auto& f : {udp_frames[0], tcp_frames[0]}) {
    EXPECT_EQ(f.key.my_ip, loopback);
    EXPECT_EQ(f.key.peer_ip, pseudo);
    EXPECT_NE(f.key.my_port, 0);
    Bytes p = packet_of(f);
    // The length in front of the packet, the bytes present and the IPv4 total length at offset 2
    // must agree. For "hello" that is 20 + 8 + 5 = 33.
    EXPECT_EQ(f.frame[2] << 8 | f.frame[3], static_cast<int>(p.size()));
    EXPECT_EQ(p.size(), be16(p, 2)) << "the whole packet, no link-layer bytes";
  }
  Bytes udp_packet = packet_of(udp_frames[0]);
  EXPECT_EQ(Bytes(udp_packet.end() - 5, udp_packet.end()), text("hello"));
  // Offset 33 is the TCP flags byte: 20 bytes of IPv4 header without options, then 13 into the TCP
  // header.
  EXPECT_EQ(packet_of(tcp_frames[0])[33], 0x02) << "the SYN";
}

TEST_F(PacketPath, datagrams_waiting_together_are_taken_in_reads_of_up_to_a_batch_in_order) {
  Socket datagram(SOCK_DGRAM);
  sockaddr_in peer = endpoint("172.21.0.2", 7002);
  // Four more than a batch, so a single read cannot take them all. The count must stay within 256,
  // because each datagram is identified by one byte.
  constexpr std::size_t kSent = platform::kCaptureBatch + 4;
  for (std::size_t i = 0; i < kSent; ++i) {
    const std::uint8_t index = static_cast<std::uint8_t>(i);
    ASSERT_EQ(::sendto(datagram.fd, &index, 1, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 1);
  }
  // All of them wait on the device before the first read.
  std::vector<std::size_t> reads;
  std::vector<std::uint8_t> indexes;
  std::vector<std::span<const std::uint8_t>> packets;
  // The second condition bounds the loop: if every read brings at least one packet, kSent reads
  // are enough.
  while (indexes.size() < kSent && reads.size() < kSent) {
    ASSERT_EQ(read_captured_packets(context_, packets), CaptureStatus::Packets);
    reads.push_back(packets.size());
    // The index is the only payload byte and so the last byte of the packet.
    for (auto p : packets) indexes.push_back(p.back());
  }
  ASSERT_EQ(indexes.size(), kSent);
  for (std::size_t i = 0; i < kSent; ++i) EXPECT_EQ(indexes[i], i);
  for (std::size_t n : reads) EXPECT_LE(n, platform::kCaptureBatch);
  EXPECT_LT(reads.size(), kSent) << "packets that wait together share a read";
}

TEST_F(PacketPath, injected_udp_reaches_a_local_server_and_its_reply_is_captured) {
  start_capture();
  Socket server(SOCK_DGRAM);
  std::uint16_t port = server.bind_loopback();
  Bytes ping = ipv4(17, {172, 21, 0, 2}, {10, 9, 9, 9}, udp(4000, port, text("ping")));
  ASSERT_EQ(inject_ingress_packet(context_, ping, ping.size()), ping.size());

  char received[16];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  ASSERT_EQ(::recvfrom(server.fd, received, sizeof received, 0, reinterpret_cast<sockaddr*>(&from), &from_length), 4);
  EXPECT_EQ(std::string(received, 4), "ping");
  char from_text[INET_ADDRSTRLEN];
  // The source survives injection, so the server's ordinary reply goes back to the pseudo address,
  // where the capture can see it.
  EXPECT_STREQ(::inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text), "172.21.0.2");
  EXPECT_EQ(ntohs(from.sin_port), 4000);

  ASSERT_EQ(::sendto(server.fd, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), from_length), 4);
  auto reply = frame_to(4000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->key.protocol, 17);
  // The key is written from this host's side: "my" is the server that replies, "peer" the pseudo
  // sender, whichever of them spoke first.
  EXPECT_EQ(reply->key.my_ip, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(reply->key.my_port, port);
  EXPECT_EQ(reply->key.peer_ip, asio::ip::make_address("172.21.0.2"));
  Bytes p = packet_of(*reply);
  EXPECT_EQ(Bytes(p.end() - 4, p.end()), text("pong"));
}

TEST_F(PacketPath, injected_tcp_syn_is_answered_by_a_local_listener) {
  start_capture();
  Socket listener(SOCK_STREAM);
  std::uint16_t port = listener.bind_loopback();
  // For a listening socket the kernel answers a SYN by itself, so the test needs no accept().
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  Bytes syn = ipv4(6, {172, 21, 0, 3}, {10, 9, 9, 9}, tcp(5000, port, 0x02));
  ASSERT_EQ(inject_ingress_packet(context_, syn, syn.size()), syn.size());

  auto answer = frame_to(5000);
  ASSERT_TRUE(answer) << "the kernel accepted the SYN only if its checksums were right";
  EXPECT_EQ(answer->key.my_port, port);
  EXPECT_EQ(answer->key.peer_ip, asio::ip::make_address("172.21.0.3"));
  Bytes p = packet_of(*answer);
  // The flags are 13 bytes into the TCP header: 0x10 for ACK plus 0x02 for SYN. Going through
  // header_bytes() keeps the offset right if the IPv4 header has options.
  EXPECT_EQ(p[header_bytes(p) + 13], 0x12) << "SYN and ACK";
}

TEST_F(PacketPath, fragmented_injection_is_reassembled_by_the_kernel) {
  Socket server(SOCK_DGRAM);
  std::uint16_t port = server.bind_loopback();
  // 28 is the IPv4 header of 20 bytes plus the UDP header of 8, which makes the packet exactly
  // 40,000 bytes.
  const Bytes payload = filler(40000 - 28);
  Bytes big = ipv4(17, {172, 21, 0, 2}, {10, 9, 9, 9}, udp(4000, port, payload));
  // The result counts the packet as given, not the extra headers of its fragments: three pieces
  // would be 40,040 bytes on the wire.
  ASSERT_EQ(inject_ingress_packet(context_, big, big.size()), big.size());
  Bytes received(65536);
  ssize_t n = ::recv(server.fd, received.data(), received.size(), 0);
  // Must hold before the resize below, since a timeout gives -1, which would become a huge size.
  ASSERT_EQ(n, static_cast<ssize_t>(payload.size()));
  received.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(received, payload);
}

TEST_F(PacketPath, dns_query_for_an_end_uuid_is_answered) {
  const std::string uuid = "6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b";
  // Added before either thread starts, so no lookup can run while the entry is being inserted.
  dns_.add_host_entry(uuid, asio::ip::make_address("172.21.0.7"));
  start_dns_inject_task();
  start_capture();
  struct Case {
    std::string name;
    std::string query;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"known end", uuid, "172.21.0.7\n"},
      {"unknown name is refused at once", "unknown-end", "status: REFUSED"},
  };
  for (const auto& c : cases) {
    // One try of two seconds, so a query that gets no reply fails quickly. "+short" prints only
    // the address and would hide the status, so the refused case asks for the comment lines
    // instead; each case passes both options to keep the argument list the same length.
    auto dig = run_process({"/usr/bin/dig", "@172.21.255.254", c.query, "A", "+tries=1", "+time=2",
                            c.want.starts_with("status") ? "+noall" : "+short",
                            c.want.starts_with("status") ? "+comments" : "+short"});
    ASSERT_TRUE(dig) << dig.error().message;
    EXPECT_NE(dig->standard_output.find(c.want), std::string::npos)
        << c.name << ": " << dig->standard_output << dig->standard_error;
  }
}

TEST_F(PacketPath, stop_ends_the_capture_thread_while_no_packet_arrives) {
  start_capture();
  std::this_thread::sleep_for(100ms);  // blocked in its read by now
  // Stopping and joining happen on another thread so that the test can put a limit of five seconds
  // on them.
  auto joined = std::async(std::launch::async, [this] {
    capture_->request_stop();
    capture_->join();
  });
  EXPECT_EQ(joined.wait_for(5s), std::future_status::ready);
  // The capture closes the queue as it ends, which is how a reader of the queue learns that no
  // more frames will come.
  EXPECT_FALSE(egress_->is_open());
}

}  // namespace
}  // namespace bm::agent

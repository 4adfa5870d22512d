// Batched UDP on real sockets over 127.0.0.1: the system's reader and the one-call-per-
// datagram reader (what systems without batched reads use) must read the same things.
#include "platform/udp_batching.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace bm::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tests run their whole body once per row, each time on fresh sockets. `coalesce` is applied
// by the test to the receiving socket and is not passed to `read`, so two rows can share one
// function and still take different paths.
struct Reader {
  std::string name;
  int (*read)(int, std::span<DatagramSlot>);
  bool coalesce;
};

const std::vector<Reader> kReaders = {
    {"batched, coalescing", receive_datagrams, true},
    {"batched", receive_datagrams, false},
    {"one call per datagram", receive_datagrams_singly, false},
};

// Binds to port 0, so the kernel picks a free port. `getsockname` then writes that port back into
// `address`, which must happen before the socket can be a target in `send` or be compared with a
// received sender address.
struct BoundSocket {
  BoundSocket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~BoundSocket() { ::close(fd); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  // A `segment` of 0 sends `data` as one datagram. Otherwise `data` is a run to be cut every
  // `segment` bytes, the last piece being allowed to be shorter.
  long send(std::span<const std::uint8_t> data, std::size_t segment, const BoundSocket& to) const {
    return send_segmented(fd, reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address, data, segment, 0);
  }
  int fd;
  sockaddr_in address{};
};

// Byte i is seed + 7i modulo 256, so seed 2 gives 2, 9, 16 and so on. The sequence repeats only
// after 256 bytes, which makes data cut at a wrong offset or delivered in the wrong order show up
// in a comparison.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Reads with slots of its own until `packets` packets came (a coalesced datagram counts
// as its packets), waiting for readiness in between. Checks every sender on the way.
std::vector<Bytes> read_packets(const Reader& reader, const BoundSocket& socket, const BoundSocket& sender,
                                std::size_t packets, std::size_t slots_per_read, std::vector<int>* counts = nullptr) {
  // Each slot has room for the largest UDP payload, so neither a 9,000-byte datagram nor a
  // coalesced run is cut short.
  std::vector<Bytes> buffers(slots_per_read, Bytes(65536));
  std::vector<DatagramSlot> slots(slots_per_read);
  for (std::size_t i = 0; i < slots_per_read; ++i) slots[i].buffer = buffers[i];
  std::vector<Bytes> got;
  while (got.size() < packets) {
    pollfd readable{socket.fd, POLLIN, 0};
    // Five seconds without a datagram ends the loop. The caller then gets fewer packets than it
    // asked for and its comparison fails, instead of the test hanging.
    if (::poll(&readable, 1, 5000) != 1) break;
    int n = reader.read(socket.fd, slots);
    // Recorded before the check below, so an empty or failed read appears in the counts too.
    if (counts) counts->push_back(n);
    if (n <= 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const DatagramSlot& slot = slots[i];
      EXPECT_EQ(slot.from_size, sizeof(sockaddr_in)) << reader.name;
      EXPECT_EQ(std::memcmp(&slot.from, &sender.address, sizeof sender.address), 0) << reader.name;
      EXPECT_GT(slot.segment, 0u) << reader.name;
      // Cuts a coalesced datagram back into packets: size 2900 with segment 1200 gives 1200, 1200
      // and 500 bytes. When the segment is at least the size, the datagram yields one packet.
      for (std::size_t offset = 0; offset < slot.size; offset += slot.segment) {
        const std::size_t length = std::min(slot.segment, slot.size - offset);
        got.emplace_back(slot.buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                         slot.buffer.begin() + static_cast<std::ptrdiff_t>(offset + length));
      }
    }
  }
  return got;
}

TEST(UdpBatching, every_reader_takes_waiting_datagrams_in_order_a_batch_at_a_time) {
  const std::vector<Bytes> sent = {pattern(1, 1), pattern(100, 2), pattern(1000, 3), pattern(1400, 4),
                                   pattern(9000, 5)};
  for (const Reader& reader : kReaders) {
    BoundSocket receiver, sender;
    if (reader.coalesce) enable_coalesced_receive(receiver.fd);
    // All five are queued before the first read, which is what lets the test expect that read to
    // fill its three slots.
    for (const Bytes& datagram : sent) ASSERT_EQ(sender.send(datagram, 0, receiver), static_cast<long>(datagram.size())) << reader.name;
    std::vector<int> counts;
    EXPECT_EQ(read_packets(reader, receiver, sender, sent.size(), 3, &counts), sent) << reader.name;
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front(), 3) << reader.name << ": all waiting slots filled in one read";
    // With the queue drained, a read must return 0 at once, while a bad descriptor must give -1:
    // callers can tell "nothing yet" from failure.
    std::vector<DatagramSlot> slot(1);
    Bytes room(16);
    slot[0].buffer = room;
    EXPECT_EQ(reader.read(receiver.fd, slot), 0) << reader.name << ": nothing waits";
    EXPECT_EQ(reader.read(-1, slot), -1) << reader.name;
  }
}

TEST(UdpBatching, a_run_of_packets_arrives_as_the_packets_sent) {
  // Ten packets of 1,200 bytes and a shorter last one, in one segmented send where the
  // system has them, one send each where it has not.
  Bytes run;
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < 11; ++i) {
    packets.push_back(pattern(i == 10 ? 500 : 1200, static_cast<std::uint8_t>(i)));
    run.insert(run.end(), packets.back().begin(), packets.back().end());
  }
  for (const Reader& reader : kReaders) {
    BoundSocket receiver, sender;
    if (reader.coalesce) enable_coalesced_receive(receiver.fd);
    if (segmented_send_supported()) {
      ASSERT_EQ(sender.send(run, 1200, receiver), static_cast<long>(run.size())) << reader.name;
    } else {
      // The refused run must leave nothing in the receiver's queue, or the packets read below
      // would not match.
      EXPECT_EQ(sender.send(run, 1200, receiver), -1) << reader.name << ": refused, so sent one by one";
      for (const Bytes& packet : packets) ASSERT_EQ(sender.send(packet, 0, receiver), static_cast<long>(packet.size()));
    }
    // Eleven packets exceed the four slots, so without coalescing this takes at least three reads.
    EXPECT_EQ(read_packets(reader, receiver, sender, packets.size(), 4), packets) << reader.name;
  }
}

}  // namespace
}  // namespace bm::platform

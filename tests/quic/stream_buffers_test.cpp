// The stream byte buffers: bytes come out in order and unchanged whatever the sizes of
// the pieces going in and coming out, across chunk boundaries and reused chunks.
#include "quic/stream_buffers.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bm::quic {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size, std::size_t start) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((start + i) * 7 + (start + i) / 251);
  return bytes;
}

TEST(ReceiveBuffer, hands_out_bytes_in_order_whatever_the_piece_sizes) {
  struct Case {
    std::string name;
    std::vector<std::size_t> appends;
    std::size_t read_size;
  };
  const std::vector<Case> cases = {
      {"packets read in large reads", std::vector<std::size_t>(100, 1400), 64 * 1024},
      {"packets read a byte at a time", std::vector<std::size_t>(30, 1400), 1},
      {"pieces larger than a chunk", {40000, 1, 16384, 70000}, 5000},
      {"reads that end on chunk boundaries", std::vector<std::size_t>(8, 16384), 16384},
      {"a small first chunk followed by full ones", {20, 700, 3000, 20000, 5}, 900},
  };
  for (const auto& c : cases) {
    ReceiveBuffer buffer;
    std::vector<std::uint8_t> sent, received;
    // Appends and reads interleave, so emptied chunks are reused while bytes remain.
    for (std::size_t size : c.appends) {
      auto piece = pattern(size, sent.size());
      buffer.append(piece.data(), piece.size());
      sent.insert(sent.end(), piece.begin(), piece.end());
      std::vector<std::uint8_t> out(c.read_size);
      std::size_t n = buffer.take(out);
      received.insert(received.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    while (buffer.size() > 0) {
      std::vector<std::uint8_t> out(c.read_size);
      std::size_t n = buffer.take(out);
      ASSERT_GT(n, 0u) << c.name;
      received.insert(received.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(received, sent) << c.name;
    EXPECT_EQ(buffer.held(), 0u) << c.name << ": an emptied buffer keeps no storage";
  }
}

TEST(ReceiveBuffer, holds_storage_sized_to_what_waits) {
  ReceiveBuffer buffer;
  auto piece = pattern(40, 0);
  buffer.append(piece.data(), piece.size());
  EXPECT_LE(buffer.held(), 512u) << "a few bytes take a small chunk";
  auto more = pattern(40000, 40);
  buffer.append(more.data(), more.size());
  EXPECT_GE(buffer.held(), 40040u);
  std::vector<std::uint8_t> out(40040);
  EXPECT_EQ(buffer.take(out), 40040u);
  EXPECT_EQ(buffer.held(), 0u);
  auto expected = piece;
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(out, expected);
}

TEST(SendBuffer, keeps_unsent_bytes_in_order_while_acknowledged_chunks_are_reused) {
  // Sent a packet at a time, each taking less than offered at times, as the QUIC library
  // does, with acknowledgements lagging and now and then catching up with everything
  // (the buffer then idles and starts over from its offset).
  struct Case {
    std::size_t packet;
    std::size_t lag;
  };
  for (const Case c : {Case{1200, 3000}, Case{4096, 20000}, Case{16 * 1024 + 7, 0}, Case{65536, 1}}) {
    SCOPED_TRACE(testing::Message() << "packet " << c.packet << ", lag " << c.lag);
    SendBuffer buffer(64 * 1024);
    std::vector<std::uint8_t> sent, on_wire;
    std::uint64_t acknowledged = 0;
    for (int round = 0; round < 40; ++round) {
      auto piece = pattern(5000 + static_cast<std::size_t>(round) * 997, sent.size());
      std::size_t taken = buffer.append(piece);
      sent.insert(sent.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(taken));
      for (int packet = 0; buffer.has_unsent(); ++packet) {
        ngtcp2_vec vecs[16];
        std::size_t count = buffer.unsent(vecs, 16, c.packet);
        ASSERT_GT(count, 0u);
        std::size_t offered = 0;
        for (std::size_t i = 0; i + 1 < count; ++i) offered += vecs[i].len;
        ASSERT_LT(offered, c.packet) << "no piece beyond the one reaching the packet's size";
        offered += vecs[count - 1].len;
        std::size_t take = std::min(offered, packet % 3 == 2 ? c.packet / 3 + 1 : c.packet);
        for (std::size_t i = 0, left = take; left > 0; ++i) {
          std::size_t n = std::min<std::size_t>(left, vecs[i].len);
          on_wire.insert(on_wire.end(), vecs[i].base, vecs[i].base + n);
          left -= n;
        }
        buffer.mark_sent(take);
      }
      const std::uint64_t lagging = on_wire.size() < c.lag ? 0 : on_wire.size() - c.lag;
      acknowledged = std::max(acknowledged, round % 5 == 4 ? on_wire.size() : lagging);
      buffer.acknowledge(acknowledged);
      EXPECT_EQ(buffer.buffered(), on_wire.size() - acknowledged);
    }
    EXPECT_EQ(on_wire, sent);
  }
}

TEST(SendBuffer, takes_the_pieces_of_a_write_in_order_up_to_its_capacity) {
  SendBuffer buffer(10000);
  auto whole = pattern(12000, 0);
  const std::span<const std::uint8_t> bytes(whole);
  const std::span<const std::uint8_t> pieces[] = {bytes.first(3000), bytes.subspan(3000, 0), bytes.subspan(3000, 8000),
                                                  bytes.subspan(11000)};
  PendingBytes pending{pieces};
  EXPECT_EQ(buffer.append(pending), 10000u);
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending.pieces.size(), 2u);
  EXPECT_EQ(pending.skip, 7000u) << "the rest of the piece the capacity cut";
  EXPECT_EQ(buffer.append(pending), 0u) << "full";

  buffer.acknowledge(4000);
  EXPECT_EQ(buffer.append(pending), 2000u);
  EXPECT_TRUE(pending.empty());
  std::vector<std::uint8_t> on_wire;
  ngtcp2_vec vecs[16];
  const std::size_t count = buffer.unsent(vecs, 16, SIZE_MAX);
  for (std::size_t i = 0; i < count; ++i) on_wire.insert(on_wire.end(), vecs[i].base, vecs[i].base + vecs[i].len);
  EXPECT_EQ(on_wire, whole);
}

TEST(SendBuffer, holds_storage_only_for_bytes_not_yet_acknowledged) {
  SendBuffer buffer(64 * 1024);
  auto settings = pattern(20, 0);
  ASSERT_EQ(buffer.append(settings), settings.size());
  EXPECT_LE(buffer.held(), 512u) << "a few bytes take a small chunk";
  ngtcp2_vec first[4];
  ASSERT_EQ(buffer.unsent(first, 4, SIZE_MAX), 1u);
  buffer.mark_sent(first[0].len);

  // Bytes handed to the QUIC library stay where they are while more bytes arrive.
  auto burst = pattern(50000, settings.size());
  ASSERT_EQ(buffer.append(burst), burst.size());
  EXPECT_EQ(std::vector<std::uint8_t>(first[0].base, first[0].base + first[0].len), settings);
  ngtcp2_vec rest[16];
  std::size_t count = buffer.unsent(rest, 16, SIZE_MAX);
  std::vector<std::uint8_t> on_wire;
  for (std::size_t i = 0; i < count; ++i) on_wire.insert(on_wire.end(), rest[i].base, rest[i].base + rest[i].len);
  buffer.mark_sent(on_wire.size());
  EXPECT_EQ(on_wire, burst);

  buffer.acknowledge(10);
  EXPECT_GT(buffer.held(), 50000u) << "unacknowledged bytes are kept for retransmission";
  buffer.acknowledge(buffer.end_offset());
  EXPECT_EQ(buffer.held(), 0u) << "everything acknowledged: nothing held";
  EXPECT_EQ(buffer.buffered(), 0u);

  // The stream goes on from its offset after idling.
  auto later = pattern(100, buffer.end_offset());
  ASSERT_EQ(buffer.append(later), later.size());
  ngtcp2_vec again[2];
  ASSERT_EQ(buffer.unsent(again, 2, SIZE_MAX), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(again[0].base, again[0].base + again[0].len), later);
  EXPECT_EQ(buffer.end_offset(), settings.size() + burst.size() + later.size());
}

// A writer with more to give than any window: it fills the window and sends it all.
std::uint64_t flood(SendBuffer& buffer) {
  std::vector<std::uint8_t> more(static_cast<std::size_t>(buffer.space()) + 1000, 0x5a);
  const std::size_t taken = buffer.append(more);
  EXPECT_LT(taken, more.size()) << "the writer is left waiting for room";
  buffer.mark_sent(taken);
  return taken;
}

TEST(SendBuffer, a_window_grows_only_while_the_peer_acknowledges_it_and_within_the_shared_budget) {
  constexpr std::uint64_t kInitial = 64 * 1024, kMax = 8 * 1024 * 1024, kBudget = 12 * 1024 * 1024;
  auto budget = std::make_shared<ByteBudget>(kBudget);
  const SendWindow window{kInitial, kMax, budget};

  SendBuffer draining(window);
  EXPECT_EQ(flood(draining), kInitial) << "a stream starts at the first window";
  // Each whole window the peer acknowledges while the writer waits doubles it.
  std::vector<std::uint64_t> windows;
  for (int round = 0; round < 9; ++round) {
    draining.acknowledge(draining.end_offset());
    windows.push_back(draining.capacity());
    flood(draining);
  }
  EXPECT_EQ(windows, (std::vector<std::uint64_t>{128 << 10, 256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20,
                                                 8 << 20, 8 << 20}));
  EXPECT_EQ(budget->used(), kMax - kInitial);

  // A peer that stops acknowledging holds every stream at the window it had: however many
  // streams flood it, they hold their first windows and the budget, no more.
  std::vector<std::unique_ptr<SendBuffer>> stalled;
  std::uint64_t held = draining.buffered();
  for (int flow = 0; flow < 40; ++flow) {
    auto& buffer = *stalled.emplace_back(std::make_unique<SendBuffer>(window));
    for (int attempt = 0; attempt < 10; ++attempt) flood(buffer);
    // Acknowledgements of less than a window (a peer that stalls mid-way) grow nothing.
    buffer.acknowledge(kInitial / 2);
    flood(buffer);
    held += buffer.buffered();
  }
  EXPECT_EQ(budget->used(), kMax - kInitial);
  EXPECT_LE(held, 41 * kInitial + kBudget);

  // Streams that grow while others hold the budget share what is left.
  auto late = std::make_unique<SendBuffer>(window);
  for (int round = 0; round < 12; ++round) {
    flood(*late);
    late->acknowledge(late->end_offset());
  }
  EXPECT_EQ(late->capacity(), kInitial + (kBudget - (kMax - kInitial)));
  EXPECT_EQ(budget->used(), kBudget);
  SendBuffer starved(window);
  for (int round = 0; round < 4; ++round) {
    flood(starved);
    starved.acknowledge(starved.end_offset());
  }
  EXPECT_EQ(starved.capacity(), kInitial) << "no budget left: the first window still carries the stream";

  // A drained stream (its writer satisfied) and a stream that ends give the growth back.
  std::vector<std::uint8_t> little(100, 1);
  draining.acknowledge(draining.end_offset());
  ASSERT_EQ(draining.append(little), little.size());
  draining.mark_sent(little.size());
  draining.acknowledge(draining.end_offset());
  EXPECT_EQ(draining.capacity(), kInitial);
  EXPECT_EQ(budget->used(), kBudget - (kMax - kInitial));
  late.reset();
  EXPECT_EQ(budget->used(), 0u);
}

// A flow behind a longer path (a connection carried inside this stream) writes a burst
// per round trip of that path, and this stream drains between bursts.
TEST(SendBuffer, a_stream_that_drains_between_bursts_takes_its_window_again_at_the_next) {
  constexpr std::uint64_t kInitial = 64 * 1024, kMax = 8 * 1024 * 1024;
  auto budget = std::make_shared<ByteBudget>(16 * 1024 * 1024);
  SendBuffer buffer(SendWindow{kInitial, kMax, budget});
  while (buffer.capacity() < 1024 * 1024) {
    flood(buffer);
    buffer.acknowledge(buffer.end_offset());
  }
  buffer.acknowledge(buffer.end_offset());
  ASSERT_EQ(buffer.capacity(), 1024u * 1024u);

  struct Burst {
    std::uint64_t size;
    std::uint64_t taken;  // at once, before any acknowledgement
    std::uint64_t window_after;
  };
  const std::vector<Burst> bursts = {
      {900 << 10, 900 << 10, 1 << 20},  // the window the growth reached
      {1 << 20, 1 << 20, 1 << 20},      // all of it
      {200 << 10, 200 << 10, 1 << 20},    // less: the next burst finds the window...
      {300 << 10, 256 << 10, 256 << 10},  // ...halved while half would have held the last
      {40 << 10, 40 << 10, 64 << 10},     // within the first window: nothing taken...
      {100 << 10, 100 << 10, 256 << 10},  // ...and nothing forgotten
      {200 << 10, 128 << 10, 128 << 10},
  };
  for (const Burst& burst : bursts) {
    std::vector<std::uint8_t> bytes(burst.size, 0x33);
    const std::size_t taken = buffer.append(bytes);
    EXPECT_EQ(taken, burst.taken) << "burst of " << burst.size;
    EXPECT_EQ(buffer.capacity(), burst.window_after) << "burst of " << burst.size;
    buffer.mark_sent(taken);
    // The rest of a burst the window could not take waits for room; then the path drains.
    if (taken < bytes.size()) {
      buffer.acknowledge(buffer.end_offset());
      ASSERT_EQ(buffer.append(std::span(bytes).subspan(taken)), bytes.size() - taken);
      buffer.mark_sent(bytes.size() - taken);
    }
    buffer.acknowledge(buffer.end_offset());
    EXPECT_EQ(buffer.capacity(), kInitial) << "drained between bursts";
    EXPECT_EQ(budget->used(), 0u) << "a drained stream holds none of the budget";
  }
}

TEST(SendBuffer, a_window_without_a_budget_is_its_largest_from_the_start) {
  SendBuffer buffer(SendWindow{64 * 1024, 1024 * 1024, nullptr});
  EXPECT_EQ(flood(buffer), 1024u * 1024u);
}

}  // namespace
}  // namespace bm::quic

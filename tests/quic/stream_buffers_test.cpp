// The stream byte buffers: bytes come out in order and unchanged whatever the sizes of
// the pieces going in and coming out, across chunk boundaries and reused chunks.
#include "quic/stream_buffers.h"

#include <cstdint>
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
  SendBuffer buffer(64 * 1024);
  std::vector<std::uint8_t> sent, on_wire;
  std::uint64_t acknowledged = 0;
  for (int round = 0; round < 40; ++round) {
    auto piece = pattern(5000 + static_cast<std::size_t>(round) * 97, sent.size());
    std::size_t taken = buffer.append(piece);
    sent.insert(sent.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(taken));
    ngtcp2_vec vecs[16];
    std::size_t count = buffer.unsent(vecs, 16);
    for (std::size_t i = 0; i < count; ++i) {
      on_wire.insert(on_wire.end(), vecs[i].base, vecs[i].base + vecs[i].len);
      buffer.mark_sent(vecs[i].len);
    }
    // The peer acknowledges all but the last few bytes sent.
    acknowledged = on_wire.size() > 3000 ? on_wire.size() - 3000 : 0;
    buffer.acknowledge(acknowledged);
    EXPECT_EQ(buffer.buffered(), on_wire.size() - acknowledged);
  }
  EXPECT_EQ(on_wire, sent);
}

TEST(SendBuffer, holds_storage_only_for_bytes_not_yet_acknowledged) {
  SendBuffer buffer(64 * 1024);
  auto settings = pattern(20, 0);
  ASSERT_EQ(buffer.append(settings), settings.size());
  EXPECT_LE(buffer.held(), 512u) << "a few bytes take a small chunk";
  ngtcp2_vec first[4];
  ASSERT_EQ(buffer.unsent(first, 4), 1u);
  buffer.mark_sent(first[0].len);

  // Bytes handed to the QUIC library stay where they are while more bytes arrive.
  auto burst = pattern(50000, settings.size());
  ASSERT_EQ(buffer.append(burst), burst.size());
  EXPECT_EQ(std::vector<std::uint8_t>(first[0].base, first[0].base + first[0].len), settings);
  ngtcp2_vec rest[16];
  std::size_t count = buffer.unsent(rest, 16);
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
  ASSERT_EQ(buffer.unsent(again, 2), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(again[0].base, again[0].base + again[0].len), later);
  EXPECT_EQ(buffer.end_offset(), settings.size() + burst.size() + later.size());
}

}  // namespace
}  // namespace bm::quic

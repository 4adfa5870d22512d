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
  }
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

}  // namespace
}  // namespace bm::quic

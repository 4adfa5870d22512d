/*
 * Checks how a pair of stream halves passes from a one-shot sender to a receiver, and how two ids
 * form a key. Stub halves stand in for real streams, so an id is what tells one pair from another.
 * The handover tests differ in which end is destroyed, and when, relative to send() and receive().
 */
#include "agent/channel/stream_maps.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "agent/support/run_coroutine.h"

namespace bm::agent {
namespace {

// Carries just an id; writes and finish succeed at once without storing anything.
class FakeSend final : public SendStreamHalf {
 public:
  explicit FakeSend(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const override { return id_; }
  asio::awaitable<Result<void>> write_pieces(BytePieces) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> finish() override { co_return Result<void>{}; }

 private:
  std::uint64_t id_;
};

class FakeRecv final : public RecvStreamHalf {
 public:
  explicit FakeRecv(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const override { return id_; }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override { co_return std::size_t{0}; }

 private:
  std::uint64_t id_;
};

StreamPair pair_of(asio::io_context& io, std::uint64_t send_id, std::uint64_t recv_id) {
  return StreamPair::wrap(io.get_executor(), std::make_unique<FakeSend>(send_id), std::make_unique<FakeRecv>(recv_id));
}

TEST(StreamPairKey, joins_both_ids_as_given) {
  EXPECT_EQ(stream_pair_key("4", "5"), "send-4-recv-5");
  EXPECT_EQ(stream_pair_key("", ""), "send--recv-");
}

TEST(StreamPairHandover, delivers_the_pair_sent_before_or_while_the_receiver_waits) {
  asio::io_context io;
  auto [sender, receiver] = make_stream_pair_handover(io.get_executor());
  EXPECT_TRUE(sender.send(pair_of(io, 4, 5)));
  // The refused pair carries ids 8 and 9, so the id 4 read back below proves that the first pair
  // was kept.
  EXPECT_FALSE(sender.send(pair_of(io, 8, 9)));  // one-shot
  {
    StreamPairSender gone = std::move(sender);  // dropping a sender that has sent keeps the pair
  }
  auto pair = run_coroutine(io, receiver.receive());
  ASSERT_TRUE(pair);
  EXPECT_EQ(run_coroutine(io, [&]() -> asio::awaitable<std::uint64_t> {
              auto send = co_await pair->send_stream->lock();
              co_return (*send)->id();
            }()),
            4u);
}

// The inner scope destroys the sender before receive() runs. The moved-from handover.first lives
// until the test ends and must not count as a sender that could still deliver.
TEST(StreamPairHandover, dropping_the_sender_unsent_ends_the_wait_with_nothing) {
  asio::io_context io;
  auto handover = make_stream_pair_handover(io.get_executor());
  StreamPairReceiver receiver = std::move(handover.second);
  {
    StreamPairSender replaced = std::move(handover.first);
  }
  EXPECT_EQ(run_coroutine(io, receiver.receive()), std::nullopt);
}

TEST(StreamPairHandover, a_receiver_that_gave_up_makes_the_send_fail) {
  asio::io_context io;
  auto handover = make_stream_pair_handover(io.get_executor());
  StreamPairSender sender = std::move(handover.first);
  {
    // Leaving this scope destroys the receiver, so send() has to report false instead of accepting
    // a pair nobody can collect.
    StreamPairReceiver timed_out = std::move(handover.second);
  }
  EXPECT_FALSE(sender.send(pair_of(io, 4, 5)));
}

}  // namespace
}  // namespace bm::agent

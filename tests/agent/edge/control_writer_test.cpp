/*
 * Runs run_control_writer against a fake send half and checks how queued messages reach the
 * control stream. A message goes from ControlQueue::send through the writer coroutine to
 * FakeSendHalf, which appends it to a Record that the test shares. The writer runs until its scope
 * is stopped or a write fails, so each test brings about one of the two; otherwise the run of the
 * io context or the wait for the writer would not end.
 */
#include "agent/edge/control_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/support/captured_log.h"
#include "agent/support/run_coroutine.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;

// The control stream's send half: records every write; fails from write fail_from on, or
// never completes a write (until cancelled) when hang is set.
class FakeSendHalf final : public SendStreamHalf {
 public:
  // Kept behind a shared pointer because the half itself is moved into the guard, where the test
  // could reach it only through the lock.
  struct Record {
    std::vector<std::string> writes;
    std::size_t fail_from = SIZE_MAX;
    bool hang = false;
  };
  explicit FakeSendHalf(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  std::uint64_t id() const override { return 0; }
  asio::awaitable<Result<void>> write_pieces(BytePieces pieces) override {
    if (record_->hang) {
      // Cancellation makes this wait throw, so a stuck write leaves the function here and is never
      // recorded.
      asio::steady_timer never(co_await asio::this_coro::executor, 24h);
      co_await never.async_wait(asio::use_awaitable);
    }
    // A failed write is not recorded, so the count stays put and later writes fail too. With
    // fail_from = 1 the first write sees 0 and passes, the second sees 1 and fails.
    if (record_->writes.size() >= record_->fail_from) co_return fail("connection lost: stream reset");
    std::string& write = record_->writes.emplace_back();
    for (std::span<const std::uint8_t> piece : pieces) write.append(piece.begin(), piece.end());
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> finish() override { co_return Result<void>{}; }

 private:
  std::shared_ptr<Record> record_;
};

struct WriterFixture {
  // Declared first, so it exists before the queue, scope and half that use its executor and is
  // destroyed after them.
  asio::io_context io;
  ControlQueue queue{io.get_executor()};
  StopSignal scope{io.get_executor()};
  std::shared_ptr<FakeSendHalf::Record> record = std::make_shared<FakeSendHalf::Record>();
  SharedSendHalf half = std::make_shared<AsyncGuarded<std::unique_ptr<SendStreamHalf>>>(
      io.get_executor(), std::make_unique<FakeSendHalf>(record));

  // The writer only starts once io runs, so a test can still change the record after this call.
  void start_writer() { asio::co_spawn(io, run_control_writer(queue, half, scope), asio::detached); }
};

TEST(ControlWriter, writes_in_queue_order_while_senders_wait_on_the_full_queue) {
  WriterFixture f;
  f.start_writer();
  std::vector<std::string> wanted;
  for (std::size_t n = 0; n < 3 * kControlQueueCapacity; ++n) wanted.push_back(fmt::format("message {}\r\n\r\n", n));
  // More messages than the queue holds: the sender waits while it is full.
  auto sender = [&]() -> asio::awaitable<void> {
    for (const auto& m : wanted) EXPECT_TRUE(co_await f.queue.send(m));
    while (f.record->writes.size() < wanted.size()) co_await asio::post(f.io, asio::use_awaitable);
    // A send returns when its message is queued, not written; stopping before the loop above has
    // seen all writes could lose the rest.
    f.scope.stop();
  };
  run_coroutine(f.io, sender());
  EXPECT_EQ(f.record->writes, wanted);
}

TEST(ControlWriter, many_senders_on_several_threads_get_every_message_through_in_each_senders_order) {
  ThreadedRuntime runtime(4);
  ControlQueue queue(runtime.executor());
  StopSignal scope(runtime.executor());
  auto record = std::make_shared<FakeSendHalf::Record>();
  auto half = std::make_shared<AsyncGuarded<std::unique_ptr<SendStreamHalf>>>(runtime.executor(),
                                                                                std::make_unique<FakeSendHalf>(record));
  auto writer = asio::co_spawn(runtime.executor(), run_control_writer(queue, half, scope), asio::use_future);
  constexpr int kSenders = 8;
  constexpr int kEach = 100;
  std::vector<std::future<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Queue and sender number are parameters, which are copied into the coroutine's frame.
    // Captures would live in the lambda, which is gone at the end of this loop pass while the
    // coroutine still runs.
    auto send_all = [](ControlQueue q, int sender) -> asio::awaitable<void> {
      for (int n = 0; n < kEach; ++n) EXPECT_TRUE(co_await q.send(fmt::format("{} {}\r\n\r\n", sender, n)));
    };
    senders.push_back(asio::co_spawn(runtime.executor(), send_all(queue, s), asio::use_future));
  }
  for (auto& sender : senders) sender.get();
  // The writer appends under the send half's lock: read the record under it too.
  auto written = [&]() -> asio::awaitable<std::size_t> {
    auto locked = co_await half->lock();
    co_return record->writes.size();
  };
  while (runtime.run(written()) < std::size_t{kSenders * kEach}) std::this_thread::sleep_for(1ms);
  scope.stop();
  // Once the writer has ended nothing appends any more, so the record is read below without the
  // lock.
  writer.get();
  // Holds the number expected next from each sender. Senders may interleave, but each one's own
  // messages must count 0, 1, 2 and so on; a lost or repeated message breaks the count.
  std::vector<int> next(kSenders, 0);
  for (const auto& w : record->writes) {
    int sender = 0, n = 0;
    ASSERT_EQ(std::sscanf(w.c_str(), "%d %d\r\n\r\n", &sender, &n), 2) << w;
    EXPECT_EQ(n, next[sender]++) << "sender " << sender;
  }
}

TEST(ControlWriter, a_write_error_ends_the_writer_and_every_later_or_waiting_send_fails) {
  CapturedLog log;
  WriterFixture f;
  f.record->fail_from = 1;
  f.start_writer();
  std::vector<bool> results;
  auto sender = [&]() -> asio::awaitable<void> {
    // The first is written, the second fails; the writer takes nothing more, so the
    // queue fills and the sender then waits until the writer's end releases it.
    for (std::size_t n = 0; n < kControlQueueCapacity + 4; ++n) results.push_back(co_await f.queue.send("m\r\n\r\n"));
  };
  run_coroutine(f.io, sender());
  EXPECT_EQ(f.record->writes, std::vector<std::string>{"m\r\n\r\n"});
  EXPECT_TRUE(f.queue.writer_ended());
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [ERROR] [---] Control stream write error: connection lost: stream reset"));
  ASSERT_FALSE(results.empty());
  // The writer takes at most two messages and the queue holds its capacity, so of capacity + 4
  // sends the last cannot have been accepted. Earlier results depend on scheduling and are not
  // checked.
  EXPECT_FALSE(results.back());
  EXPECT_FALSE(run_coroutine(f.io, f.queue.send("later\r\n\r\n")));
}

TEST(ControlWriter, a_sender_waiting_for_its_message_goes_on_once_the_message_is_written_or_its_write_failed) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the write fails" : "the write succeeds");
    CapturedLog log;
    WriterFixture f;
    if (fails) f.record->fail_from = 0;
    f.start_writer();
    std::optional<std::size_t> writes_when_told;
    auto sender = [&]() -> asio::awaitable<void> {
      StopSignal written(co_await asio::this_coro::executor);
      // A second handle to the same signal: this one is moved into the queue with the message,
      // while written stays here to be waited on.
      std::optional<StopSignal> announced = written;
      EXPECT_TRUE(co_await f.queue.send("open\r\n\r\n", std::move(announced)));
      EXPECT_FALSE(written.stopped()) << "queued is not written yet";
      co_await written.wait();
      // Taken at the moment of waking: 1 shows that the write came before the signal, 0 that a
      // failed write releases the waiter as well.
      writes_when_told = f.record->writes.size();
      // Needed when the write succeeds, as the writer would otherwise go on waiting for messages
      // and keep io running.
      f.scope.stop();
    };
    run_coroutine(f.io, sender());
    EXPECT_EQ(writes_when_told, fails ? 0u : 1u);
  }
}

TEST(ControlWriter, ends_with_the_edge_session_whether_idle_or_stuck_in_a_write) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "stuck in a write" : "waiting for a message");
    CapturedLog log;
    WriterFixture f;
    f.record->hang = stuck;
    f.start_writer();
    auto edge_session = [&]() -> asio::awaitable<void> {
      if (stuck) {
        EXPECT_TRUE(co_await f.queue.send("m\r\n\r\n"));
      }
      // Gives the writer time to reach its wait for a message or the hanging write, so that the
      // stop meets it there.
      asio::steady_timer settle(co_await asio::this_coro::executor, 10ms);
      co_await settle.async_wait(asio::use_awaitable);
      EXPECT_FALSE(f.queue.writer_ended());
      f.scope.stop();
    };
    run_coroutine(f.io, edge_session());  // returns only once the writer has ended too
    EXPECT_TRUE(f.queue.writer_ended());
    EXPECT_FALSE(run_coroutine(f.io, f.queue.send("later\r\n\r\n")));
    EXPECT_TRUE(f.record->writes.empty());
    EXPECT_TRUE(log.messages().empty());  // an ordinary end, not a write error
  }
}

}  // namespace
}  // namespace bm::agent

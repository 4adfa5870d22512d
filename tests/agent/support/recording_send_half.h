#pragma once
// A send half that records each write whole, for tests of the tasks that write streams;
// set fail to make every later write fail.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "agent/channel/stream_half.h"

namespace bm::agent {

class RecordingSendHalf final : public SendStreamHalf {
 public:
  struct Record {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> writes;
    std::condition_variable written;
    std::atomic<bool> fail{false};

    // True once at least n writes were recorded, false when limit passed first.
    bool wait_for_writes(std::size_t n, std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex);
      return written.wait_for(lock, limit, [&] { return writes.size() >= n; });
    }
    // True once the writes hold at least n bytes together, false when limit passed first.
    bool wait_for_bytes(std::size_t n, std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex);
      return written.wait_for(lock, limit, [&] {
        std::size_t total = 0;
        for (const auto& write : writes) total += write.size();
        return total >= n;
      });
    }
  };
  explicit RecordingSendHalf(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  std::uint64_t id() const override { return 1; }
  asio::awaitable<Result<void>> write_pieces(BytePieces pieces) override {
    if (record_->fail.load()) co_return fail("stream reset by peer");
    {
      std::lock_guard lock(record_->mutex);
      std::vector<std::uint8_t>& write = record_->writes.emplace_back();
      for (std::span<const std::uint8_t> piece : pieces) write.insert(write.end(), piece.begin(), piece.end());
    }
    record_->written.notify_all();
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> finish() override { co_return Result<void>{}; }

 private:
  std::shared_ptr<Record> record_;
};

}  // namespace bm::agent

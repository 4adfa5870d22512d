#pragma once
// A packet device for tests of its users: hands out a script of captured packets (or a
// failure), blocks when the script is empty until more arrives or it is interrupted,
// and records what is written.
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/packet_device.h"

namespace bm::agent::test {

class FakePacketDevice final : public platform::PacketDevice {
 public:
  // nullopt stands for a device failure at that point of the script.
  void push(std::optional<std::vector<std::uint8_t>> packet) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(packet));
    changed_.notify_all();
  }

  // Hands out the scripted packets waiting, up to a batch, as one read; a failure in
  // the script ends the batch before it and fails the next read.
  Result<void> read_packets(std::vector<std::span<const std::uint8_t>>& packets,
                            std::span<const platform::Ipv4Range>) override {
    packets.clear();
    std::unique_lock lock(mutex_);
    ++blocked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return interrupted_ || !script_.empty(); });
    --blocked_;
    handed_.clear();
    if (script_.empty()) return {};
    if (!script_.front()) {
      script_.pop_front();
      return fail("read: device gone");
    }
    while (!script_.empty() && script_.front() && handed_.size() < platform::kCaptureBatch) {
      handed_.push_back(std::move(*script_.front()));
      script_.pop_front();
    }
    for (const auto& packet : handed_) {
      packets.emplace_back(packet.data(), std::min(packet.size(), platform::kCapturedPacketLimit));
    }
    return {};
  }

  // Each call is one system call's worth: the packets are joined and recorded one by one.
  platform::WriteOutcome write_packets(std::span<const platform::GatheredPacket> packets) override {
    std::lock_guard lock(mutex_);
    ++write_calls_;
    platform::WriteOutcome outcome;
    for (const auto& packet : packets) {
      ++write_attempts_;
      if (writes_fail_) {
        outcome.failure = Error{"write(): refused"};
        return outcome;
      }
      std::vector<std::uint8_t>& bytes = written_.emplace_back(packet.head.begin(), packet.head.end());
      bytes.insert(bytes.end(), packet.body.begin(), packet.body.end());
      ++outcome.written;
    }
    return outcome;
  }

  void set_capture_ranges(std::span<const platform::Ipv4Range>) override {}

  void interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }

  void close() override {}

  // Returns once the script is used up and a reader waits for more.
  void wait_until_reader_blocks() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return script_.empty() && blocked_ > 0; });
  }

  // Readers blocked in read_packets right now.
  int blocked_readers() const {
    std::lock_guard lock(mutex_);
    return blocked_;
  }

  void fail_writes() {
    std::lock_guard lock(mutex_);
    writes_fail_ = true;
  }

  int write_calls() const {
    std::lock_guard lock(mutex_);
    return write_calls_;
  }

  // Packets the device was asked to write, written or refused.
  int write_attempts() const {
    std::lock_guard lock(mutex_);
    return write_attempts_;
  }

  std::vector<std::vector<std::uint8_t>> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<std::vector<std::uint8_t>>> script_;
  std::vector<std::vector<std::uint8_t>> handed_;  // the last read's packets
  std::vector<std::vector<std::uint8_t>> written_;
  int blocked_ = 0;
  int write_calls_ = 0;
  int write_attempts_ = 0;
  bool interrupted_ = false;
  bool writes_fail_ = false;
};

}  // namespace bm::agent::test

// The packet device on macOS: a BPF device attached to "lo0" in immediate mode. One read
// returns a run of capture records that next_target_record walks; a self-pipe lets
// interrupt() end a blocked read, since the device itself has no time-out set.
#ifdef __APPLE__
#include <fcntl.h>
#include <net/bpf.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/bpf_device_search.h"
#include "platform/bpf_records.h"
#include "platform/packet_device.h"
#include "platform/wake_wait.h"

namespace bm::platform {

namespace {

constexpr const char* kInterface = "lo0";
constexpr unsigned kRequestedBufferBytes = 524288;

class MacosPacketDevice final : public PacketDevice {
 public:
  MacosPacketDevice(int device, unsigned buffer_bytes, int wake_read, int wake_write)
      : device_(device), buffer_(buffer_bytes), wake_read_(wake_read), wake_write_(wake_write) {}
  ~MacosPacketDevice() override { close(); }

  Result<void> read_packets(std::vector<std::span<const std::uint8_t>>& packets,
                            std::span<const Ipv4Range> ranges) override {
    packets.clear();
    for (;;) {
      if (buffered_ == 0) {
        auto waited = wait_readable_or_woken(device_, wake_read_);
        if (!waited) return std::unexpected(waited.error());
        if (*waited == WaitOutcome::Woken) return {};
        ssize_t n = ::read(device_, buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail("read: " + os_error_text(errno));
        }
        buffered_ = static_cast<std::size_t>(n);
        offset_ = 0;
      }
      // The packets are handed out where the read put them: they stay there until the
      // next read.
      const std::span<const std::uint8_t> buffered(buffer_.data(), buffered_);
      while (packets.size() < kCaptureBatch) {
        auto taken = next_target_record(buffered, offset_, ranges);
        if (!taken) {
          offset_ = buffered_;
          break;
        }
        packets.push_back(buffered.subspan(taken->packet_offset,
                                           std::min(kCapturedPacketLimit, taken->packet_length)));
        offset_ = taken->next_offset;
      }
      if (offset_ >= buffered_) buffered_ = 0;
      if (!packets.empty()) return {};
    }
  }

  // The device takes one packet per write: a fragment's two parts are joined first.
  WriteOutcome write_packets(std::span<const GatheredPacket> packets) override {
    WriteOutcome outcome;
    std::vector<std::uint8_t> joined;
    for (const GatheredPacket& packet : packets) {
      std::span<const std::uint8_t> bytes = packet.head;
      if (!packet.body.empty()) {
        joined.assign(packet.head.begin(), packet.head.end());
        joined.insert(joined.end(), packet.body.begin(), packet.body.end());
        bytes = joined;
      }
      if (::write(device_, bytes.data(), bytes.size()) < 0) {
        outcome.failure = Error{"write(): " + os_error_text(errno)};
        return outcome;
      }
      ++outcome.written;
    }
    return outcome;
  }

  void set_capture_ranges(std::span<const Ipv4Range>) override {}  // the device delivers everything

  void interrupt() override {
    char byte = 1;
    // The pipe only needs to become readable once.
    [[maybe_unused]] const auto ignored = ::write(wake_write_, &byte, 1);
  }

  void close() override {
    for (int* fd : {&device_, &wake_read_, &wake_write_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  int device_;
  std::vector<std::uint8_t> buffer_;
  std::size_t buffered_ = 0;
  std::size_t offset_ = 0;
  int wake_read_;
  int wake_write_;
};

Result<std::shared_ptr<PacketDevice>> open_bpf(PacketDeviceReport& report) {
  auto opened = open_first_free_bpf(
      [](const std::string& path) {
        int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        return DeviceOpenAttempt{descriptor, descriptor < 0 ? errno : 0};
      },
      report);
  if (!opened) return std::unexpected(opened.error());
  const int device = opened->descriptor;
  auto give_up = [&](const char* call) -> Result<std::shared_ptr<PacketDevice>> {
    report.console_error(fmt::format("{}: {}", call, os_error_text(errno)));
    ::close(device);
    return fail(call);
  };
  unsigned buffer_bytes = kRequestedBufferBytes;
  if (::ioctl(device, BIOCSBLEN, &buffer_bytes) < 0) return give_up("ioctl(BIOCSBLEN)");
  // The device may settle on another size; reads must use the one it reports.
  report.console(fmt::format("BPF buffer size set to {}", buffer_bytes));
  ifreq request{};
  std::strncpy(request.ifr_name, kInterface, sizeof request.ifr_name - 1);
  if (::ioctl(device, BIOCSETIF, &request) < 0) return give_up("ioctl(BIOCSETIF)");
  unsigned immediate = 1;
  if (::ioctl(device, BIOCIMMEDIATE, &immediate) < 0) return give_up("ioctl(BIOCIMMEDIATE)");
  int wake[2];
  if (::pipe(wake) < 0) return give_up("pipe");
  report.info(fmt::format("BPF is set up on interface: {}", kInterface));
  return std::make_shared<MacosPacketDevice>(device, buffer_bytes, wake[0], wake[1]);
}

}  // namespace

std::string_view loopback_interface_name() { return kInterface; }
std::string_view packet_handler_start_line() { return "Running packet handler logic for macOS"; }

Result<std::shared_ptr<PacketDevice>> open_loopback_packet_device(CommandRunner&, PacketDeviceReport& report) {
  auto device = open_bpf(report);
  if (!device) report.error("Failed at open_bpf");
  return device;
}

}  // namespace bm::platform
#endif  // __APPLE__

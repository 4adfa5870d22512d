/*
 * Tries the numbered BPF devices from 0 upwards through the passed-in opener until one opens or an
 * error other than EBUSY ends the search.
 */
#include "platform/bpf_device_search.h"

#include <cerrno>

#include <fmt/format.h>

namespace bm::platform {

Result<OpenedBpfDevice> open_first_free_bpf(const std::function<DeviceOpenAttempt(const std::string& path)>& open_device,
                                            PacketDeviceReport& report) {
  // The counter has no bound of its own; with 0 and 1 busy and 2 free, the result carries number
  // 2.
  for (int number = 0;; ++number) {
    DeviceOpenAttempt attempt = open_device(fmt::format("/dev/bpf{}", number));
    if (attempt.descriptor >= 0) {
      report.console(fmt::format("Opened /dev/bpf{}", number));
      return OpenedBpfDevice{attempt.descriptor, number};
    }
    if (attempt.error == EBUSY) continue;
    if (attempt.error == ENOENT) {
      report.error("All bpf are busy.");
    } else {
      report.error("Can't open bpf.");
      report.console_error("open: " + os_error_text(attempt.error));
    }
    return fail("open");
  }
}

}  // namespace bm::platform

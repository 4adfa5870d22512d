#pragma once
// Finding a free BPF device: /dev/bpf0, /dev/bpf1, ... in order, skipping busy ones,
// until one opens or the numbers run out. The opening itself is passed in, so the
// search runs the same against the real devices and in tests.
#include <functional>
#include <string>

#include "common/error.h"
#include "platform/packet_device.h"

namespace bm::platform {

struct DeviceOpenAttempt {
  int descriptor;  // -1 when the open failed
  int error;       // errno of a failed open
};

struct OpenedBpfDevice {
  int descriptor;
  int number;
};

// Busy devices (EBUSY) are skipped; a missing one (ENOENT) ends the search with "All bpf
// are busy."; any other error ends it at once with "Can't open bpf." and the error.
Result<OpenedBpfDevice> open_first_free_bpf(const std::function<DeviceOpenAttempt(const std::string& path)>& open_device,
                                            PacketDeviceReport& report);

}  // namespace bm::platform

#pragma once
// Records what a packet device reports, one line per call, marked by its kind.
#include <string>
#include <vector>

#include "platform/packet_device.h"

namespace bm::agent::test {

struct RecordedReport final : platform::PacketDeviceReport {
  void info(std::string_view text) override { lines.push_back("INFO " + std::string(text)); }
  void error(std::string_view text) override { lines.push_back("ERROR " + std::string(text)); }
  void console(std::string_view text) override { lines.push_back("OUT " + std::string(text)); }
  void console_error(std::string_view text) override { lines.push_back("ERR " + std::string(text)); }
  std::vector<std::string> lines;
};

}  // namespace bm::agent::test

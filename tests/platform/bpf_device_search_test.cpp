/*
 * Runs the search for a free /dev/bpf device against a scripted opener, so no real device is
 * touched: each case gives an error code per device number, and the device found and the exact
 * report lines are compared.
 */
#include "platform/bpf_device_search.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/recorded_report.h"

namespace bm::platform {
namespace {

TEST(BpfDeviceSearch, takes_the_first_device_that_is_not_busy) {
  struct Case {
    std::string name;
    std::vector<int> errors;  // per device number; 0 opens
    std::optional<int> number;
    std::vector<std::string> lines;
  };
  // In the last case a 0 follows EACCES, so a search that went on would open number 1 and fail the
  // case.
  const std::vector<Case> cases = {
      {"first is free", {0}, 0, {"OUT Opened /dev/bpf0"}},
      {"two busy, third free", {EBUSY, EBUSY, 0}, 2, {"OUT Opened /dev/bpf2"}},
      {"all existing busy", {EBUSY, EBUSY, ENOENT}, std::nullopt, {"ERROR All bpf are busy."}},
      {"permission denied stops at once", {EACCES, 0}, std::nullopt,
       {"ERROR Can't open bpf.", "ERR open: " + os_error_text(EACCES)}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tried;
    agent::test::RecordedReport report;
    auto opened = open_first_free_bpf(
        [&](const std::string& path) {
          // The count of earlier tries is this attempt's index; at() throws if the search runs
          // past the list, so ENOENT has to end it.
          int error = c.errors.at(tried.size());
          tried.push_back(path);
          return DeviceOpenAttempt{error == 0 ? 40 : -1, error};
        },
        report);
    EXPECT_EQ(opened.has_value(), c.number.has_value()) << c.name;
    if (opened) {
      EXPECT_EQ(opened->number, *c.number) << c.name;
      EXPECT_EQ(opened->descriptor, 40) << c.name;
    }
    EXPECT_EQ(report.lines, c.lines) << c.name;
    EXPECT_EQ(tried.back(), "/dev/bpf" + std::to_string(tried.size() - 1)) << c.name;
    EXPECT_LE(tried.size(), c.errors.size()) << c.name;
  }
}

}  // namespace
}  // namespace bm::platform

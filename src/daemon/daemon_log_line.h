#pragma once
// The line format of daemon.log: UTC time with microseconds, the level in five
// characters, the target and the message, e.g.
// "2025-03-01T09:30:00.123456Z  INFO brindlemoors_end_daemon::supervisor: End binary is healthy".
#include <chrono>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace bm::daemon {

std::string daemon_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view target, std::string_view message);

// The level filter named by the environment variable's value; "info" when it is absent
// or names no level.
spdlog::level::level_enum daemon_log_level(const char* setting);

}  // namespace bm::daemon

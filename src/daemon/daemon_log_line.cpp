/*
 * Builds the text line of a log event, with its UTC time to the microsecond, and maps a level
 * setting to a spdlog level.
 */
#include "daemon/daemon_log_line.h"

#include <array>
#include <ctime>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/printable_text.h"

namespace bm::daemon {
namespace {

// Each text is five characters wide, so that the targets line up. Critical has no text of its own
// and shows as ERROR.
std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

}  // namespace

std::string daemon_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view target, std::string_view message) {
  auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(time);
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(micros);
  // What is left after whole seconds, padded to six digits below: 42 microseconds print as
  // ".000042".
  auto fraction = (micros - seconds).count();
  std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {} {}: ", utc, fraction, level_text(level), target);
  append_printable(line, message);
  // Added after append_printable, so the line end does not pass through it.
  line += '\n';
  return line;
}

spdlog::level::level_enum daemon_log_level(const char* setting) {
  if (setting == nullptr) return spdlog::level::info;
  static constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 9> kNames{{
      {"trace", spdlog::level::trace},
      {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn},
      {"error", spdlog::level::err},
      {"err", spdlog::level::err},
      {"critical", spdlog::level::critical},
      {"off", spdlog::level::off},
  }};
  // The match is exact and case counts: "INFO" is not found and, like an unknown name or a null
  // setting, gives info.
  for (const auto& [name, level] : kNames)
    if (name == setting) return level;
  return spdlog::level::info;
}

}  // namespace bm::daemon

#pragma once
// The agent log line: "[local time] [AREA] [LEVEL] [DIR] text" on standard output.
// Each area has a level setting; AGENT_LOG tests it before anything is formatted, so a
// suppressed message costs one byte comparison and evaluates none of its arguments.
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/printable_text.h"

namespace bm::agent {

enum class LogArea : std::uint8_t { PacketHandler, BaseWebTransport, PseudoWebTransport, ChannelSession, SendBuffer };
enum class LogLevel : std::uint8_t { Debug, Info, Warn, Error };

// Process-wide level settings, each 2 at start; written once in run mode before other
// threads exist, read everywhere.
extern std::atomic<std::uint8_t> DEBUG_PACKET_HANDLER_LOGGING_LEVEL;
extern std::atomic<std::uint8_t> DEBUG_BASE_WEBTRANSPORT_LOGGING_LEVEL;
extern std::atomic<std::uint8_t> DEBUG_PSEUDO_WEBTRANSPORT_LOGGING_LEVEL;
extern std::atomic<std::uint8_t> DEBUG_CHANNEL_SESSION_LOGGING_LEVEL;
extern std::atomic<std::uint8_t> DEBUG_SEND_BUFFER_LOGGING_LEVEL;

inline constexpr std::string_view kDirNone = "---";
inline constexpr std::string_view kDirInitiator = "-->";
inline constexpr std::string_view kDirResponder = "<--";

std::atomic<std::uint8_t>& level_setting(LogArea area);
std::string_view area_text(LogArea area);
std::string_view level_text(LogLevel level);

// DEBUG is written when the setting is below 2, INFO below 3, WARN below 4, ERROR below 5.
inline bool log_enabled(LogArea area, LogLevel level) {
  return level_setting(area).load(std::memory_order_relaxed) < static_cast<std::uint8_t>(level) + 2;
}

// Writes "[time] " + message + "\n" as one write. The message is everything after the time.
void log_with_timestamp(std::string_view message);

// A plain console line (no time, area or level), for configuration and mapper notes;
// shares the lock and sink of log lines so the two never interleave.
void console_line(std::string_view text);
// A plain line on standard error.
void console_error_line(std::string_view text);

// Replaces where lines go (standard output by default); tests capture them here.
void set_log_sink(std::function<void(std::string_view line)> sink);

std::string format_log_message(LogArea area, LogLevel level, std::string_view direction,
                               std::string_view text);

// "[AREA] [LEVEL] [DIR] " into out: what format_log_message puts before the text.
void append_log_prefix(fmt::memory_buffer& out, LogArea area, LogLevel level, std::string_view direction);

// One log line with its text formatted in place: the message is built in one buffer on
// the stack, not in a string per part, since several lines go out for every new flow.
// Every text argument is cut as shown_text cuts it: most carry outside text.
template <typename... Args>
void log_formatted(LogArea area, LogLevel level, std::string_view direction, fmt::format_string<Args...> format,
                   Args&&... args) {
  fmt::memory_buffer message;
  append_log_prefix(message, area, level, direction);
  format_shown_to(message, format, std::forward<Args>(args)...);
  log_with_timestamp(std::string_view(message.data(), message.size()));
}

}  // namespace bm::agent

#define AGENT_LOG(area, level, direction, ...)                                                  \
  do {                                                                                          \
    if (::bm::agent::log_enabled(::bm::agent::LogArea::area, ::bm::agent::LogLevel::level)) {   \
      ::bm::agent::log_formatted(::bm::agent::LogArea::area, ::bm::agent::LogLevel::level,      \
                                 direction, __VA_ARGS__);                                       \
    }                                                                                           \
  } while (0)

/*
 * Formats log and console lines and writes them out one at a time. A message gets its area, level
 * and direction first, then log_with_timestamp adds the local time and the line feed, and emit
 * passes the finished line to the sink or to standard output. One mutex guards the sink and the
 * writing, so lines from different threads don't mix.
 */
#include "agent/base/agent_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <iterator>
#include <mutex>

#include "common/printable_text.h"

namespace bm::agent {

// At 2, Debug is held back (2 < 0 + 2 is false) and Info passes (2 < 1 + 2).
std::atomic<std::uint8_t> DEBUG_PACKET_HANDLER_LOGGING_LEVEL{2};
std::atomic<std::uint8_t> DEBUG_BASE_WEBTRANSPORT_LOGGING_LEVEL{2};
std::atomic<std::uint8_t> DEBUG_PSEUDO_WEBTRANSPORT_LOGGING_LEVEL{2};
std::atomic<std::uint8_t> DEBUG_CHANNEL_SESSION_LOGGING_LEVEL{2};
std::atomic<std::uint8_t> DEBUG_SEND_BUFFER_LOGGING_LEVEL{2};

namespace {

// A function-local static is built on first use, so a line logged during static initialization
// elsewhere still finds a working mutex.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

// Touched only with sink_mutex held. An empty function means standard output.
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

// A short write is continued: if 40 of 100 bytes went out, the next call offers the other 60.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;  // nowhere to report a failing standard output
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "YYYY-MM-DD HH:MM:SS.mmm" of the local time now, into out. The date and time of day
// change once a second, while a burst of new flows writes hundreds of lines in one:
// each thread keeps the text of the last second it converted.
void append_local_time(fmt::memory_buffer& out) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  // Being per thread, the cached text needs no lock. The start value -1 makes a thread's first
  // call convert the time.
  thread_local std::time_t converted_second = -1;
  thread_local char date[32];
  thread_local std::size_t date_size = 0;
  if (now.tv_sec != converted_second) {
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    date_size = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    converted_second = now.tv_sec;
  }
  out.append(date, date + date_size);
  // Integer division cuts rather than rounds: 7,912 microseconds give 7, written as ".007".
  fmt::format_to(std::back_inserter(out), ".{:03}", now.tv_usec / 1000);
}

// Hands a whole line to the sink, or writes it to standard output in one write.
void emit(std::string_view line) {
  // The lock stays held while the sink runs, so a sink must not log or replace itself: the mutex
  // is not recursive and the thread would block on itself.
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(line);
  } else {
    write_all(STDOUT_FILENO, line);
  }
}

}  // namespace

std::atomic<std::uint8_t>& level_setting(LogArea area) {
  switch (area) {
    case LogArea::PacketHandler: return DEBUG_PACKET_HANDLER_LOGGING_LEVEL;
    case LogArea::BaseWebTransport: return DEBUG_BASE_WEBTRANSPORT_LOGGING_LEVEL;
    case LogArea::PseudoWebTransport: return DEBUG_PSEUDO_WEBTRANSPORT_LOGGING_LEVEL;
    case LogArea::ChannelSession: return DEBUG_CHANNEL_SESSION_LOGGING_LEVEL;
    case LogArea::SendBuffer: return DEBUG_SEND_BUFFER_LOGGING_LEVEL;
  }
  // Reached only by a value outside the enumeration; a reference has to be returned, so such a
  // value shares this setting.
  return DEBUG_BASE_WEBTRANSPORT_LOGGING_LEVEL;
}

std::string_view area_text(LogArea area) {
  switch (area) {
    case LogArea::PacketHandler: return "PACKET HANDLER";
    case LogArea::BaseWebTransport: return "BASE WEBTRANSPORT";
    case LogArea::PseudoWebTransport: return "PSEUDO WEBTRANSPORT";
    case LogArea::ChannelSession: return "CHANNEL SESSION";
    case LogArea::SendBuffer: return "SEND BUFFER";
  }
  return "";
}

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "";
}

void append_log_prefix(fmt::memory_buffer& out, LogArea area, LogLevel level, std::string_view direction) {
  fmt::format_to(std::back_inserter(out), "[{}] [{}] [{}] ", area_text(area), level_text(level), direction);
}

// The text is appended as it is, so braces in it are not taken as format fields.
std::string format_log_message(LogArea area, LogLevel level, std::string_view direction,
                               std::string_view text) {
  fmt::memory_buffer message;
  append_log_prefix(message, area, level, direction);
  message.append(text.data(), text.data() + text.size());
  return fmt::to_string(message);
}

void log_with_timestamp(std::string_view message) {
  fmt::memory_buffer line;
  line.push_back('[');
  append_local_time(line);
  line.push_back(']');
  line.push_back(' ');
  append_printable(line, message);
  // Added after append_printable has handled the message, so the line's own ending does not pass
  // through it.
  line.push_back('\n');
  emit(std::string_view(line.data(), line.size()));
}

void console_line(std::string_view text) {
  fmt::memory_buffer line;
  append_printable(line, text);
  line.push_back('\n');
  emit(std::string_view(line.data(), line.size()));
}

// Takes the same lock as the other lines but bypasses the sink, so captured output does not
// include these lines.
void console_error_line(std::string_view text) {
  std::string line;
  append_printable(line, text);
  line += '\n';
  std::lock_guard lock(sink_mutex());
  write_all(STDERR_FILENO, line);
}

// Waits for a line being written; once this returns, the old sink is not called again. An empty
// function restores standard output.
void set_log_sink(std::function<void(std::string_view line)> new_sink) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(new_sink);
}

}  // namespace bm::agent

/*
 * Draws a transfer's progress on a single terminal line. Each redraw overwrites the last one with
 * the byte counts and the average rate since the bar was constructed. Finishing moves to a new
 * line, so it has to come before other text is written to the same terminal.
 */
#include "utility/cli/progress_bar.h"

#include <ostream>

#include <fmt/format.h>

namespace bm::utility {
namespace {

// 1536 becomes "1.5 KiB" and 500 stays "500 B". GiB is the last unit, so larger values just grow
// in number.
std::string size_text(double bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} {}", bytes, kUnits[unit]) : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

}  // namespace

std::string progress_line(std::uint64_t received, std::uint64_t size, double bytes_per_second, int width) {
  // An empty transfer counts as full, which avoids dividing by zero. The cap at 1.0 keeps width -
  // filled from going negative and turning into a huge string length. At 50 of 200 bytes and width
  // 30, 7.5 is cut to 7 marks and 23 spaces.
  double fraction = size == 0 ? 1.0 : static_cast<double>(received) / static_cast<double>(size);
  if (fraction > 1.0) fraction = 1.0;
  int filled = static_cast<int>(fraction * width);
  return fmt::format("[{}{}] {} / {} {:3.0f}% {}/s", std::string(static_cast<std::size_t>(filled), '#'),
                     std::string(static_cast<std::size_t>(width - filled), ' '), size_text(static_cast<double>(received)),
                     size_text(static_cast<double>(size)), fraction * 100, size_text(bytes_per_second));
}

void ProgressBar::show(std::uint64_t received, std::uint64_t size) {
  if (!enabled_) return;
  auto now = Clock::now();
  // A few redraws a second are enough for the eye; the last one always shows.
  if (drawn_ && received < size && now - last_draw_ < std::chrono::milliseconds(100)) return;
  double seconds = std::chrono::duration<double>(now - started_).count();
  double rate = seconds > 0 ? static_cast<double>(received) / seconds : 0.0;
  // The escape sequence erases what a longer previous line left behind.
  out_ << "\r" << progress_line(received, size, rate) << "\x1b[K";
  out_.flush();
  drawn_ = true;
  last_draw_ = now;
}

void ProgressBar::finish() {
  if (!drawn_) return;
  out_ << "\n";
  out_.flush();
  drawn_ = false;
}

}  // namespace bm::utility

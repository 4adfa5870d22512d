#pragma once
// A one-line download progress bar (bytes, percentage, rate) redrawn in place on a
// terminal; draws nothing when the stream is not a terminal.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace bm::utility {

// The bar's text for the figures, `width` cells wide.
std::string progress_line(std::uint64_t received, std::uint64_t size, double bytes_per_second, int width = 30);

class ProgressBar {
 public:
  ProgressBar(std::ostream& out, bool enabled) : out_(out), enabled_(enabled) {}
  void show(std::uint64_t received, std::uint64_t size);
  // Ends the line when something was drawn.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  std::ostream& out_;
  bool enabled_;
  bool drawn_ = false;
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_draw_{};
};

}  // namespace bm::utility

#pragma once
// Looking at the product's window on an X display from the outside, as a person would.
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "common/process_runner.h"

namespace bm::utility::gui::test {

// Polls the condition until it holds or the limit passes.
template <class Condition>
bool wait_until(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct ShownWindow {
  std::string id;
  int width = 0;
  int height = 0;
};

// The largest window with the product's title (GTK also names its small leader window).
inline std::optional<ShownWindow> find_window(const std::string& display) {
  auto tree = run_process({"/usr/bin/xwininfo", "-display", display, "-root", "-tree"});
  if (!tree) return std::nullopt;
  static const std::regex line(R"((0x[0-9a-f]+) "BrindleMoors End Utility": \([^)]*\)\s+(\d+)x(\d+)\+)");
  std::optional<ShownWindow> found;
  for (std::sregex_iterator it(tree->standard_output.begin(), tree->standard_output.end(), line), end; it != end;
       ++it) {
    ShownWindow window{(*it)[1], std::stoi((*it)[2]), std::stoi((*it)[3])};
    if (!found || window.width * window.height > found->width * found->height) found = window;
  }
  return found;
}

// The first two numbers of the window's icon property: its width and height.
inline std::string icon_size(const std::string& display, const std::string& window_id) {
  auto icon = run_process({"/usr/bin/xprop", "-display", display, "-id", window_id, "-notype", "32c", "_NET_WM_ICON"});
  static const std::regex size(R"(^_NET_WM_ICON = (\d+), (\d+),)");
  std::smatch m;
  if (!icon || !std::regex_search(icon->standard_output, m, size)) return "none";
  return m[1].str() + "x" + m[2].str();
}

}  // namespace bm::utility::gui::test

#pragma once
// The desktop window: one native window whose whole content is a web view on the local
// server. The page gets no native commands; its only way out is the quit path.
#include <string>

#include "common/error.h"

namespace bm::utility::gui {

struct WindowSettings {
  std::string url;
  std::string title = "BrindleMoors End Utility";
  int width = 510;  // inner size, logical pixels
  int height = 760;
};

// Shows the window and runs its event loop on the calling thread (the main thread). It
// returns when the window is closed or its page navigates to the quit path, and fails
// when no window can be shown.
Result<void> run_window(const WindowSettings& settings);

}  // namespace bm::utility::gui

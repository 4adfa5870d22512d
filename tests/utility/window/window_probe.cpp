// Opens the product's window on the URL given as the only argument and exits 0 when the
// window's run ends (closed, or its page went to the quit path), 1 when it cannot run.
#include <iostream>

#include "utility/window/window_shell.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: window_probe URL\n";
    return 2;
  }
  bm::utility::gui::WindowSettings settings;
  settings.url = argv[1];
  if (auto shown = bm::utility::gui::run_window(settings); !shown) {
    std::cerr << shown.error().message << "\n";
    return 1;
  }
  return 0;
}

// The macOS window needs the macOS SDK's web view, which these build machines lack.
#include "utility/window/window_shell.h"

namespace bm::utility::gui {

Result<void> run_window(const WindowSettings&) {
  return fail("this build has no window: the macOS window needs the macOS SDK");
}

}  // namespace bm::utility::gui

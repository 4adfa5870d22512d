// The real GTK/WebKitGTK window on a private X display: its title, size and icon, and the
// quit path as the page's only way to end it.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "utility/window/support/scripted_server.h"
#include "utility/window/support/virtual_display.h"
#include "utility/window/support/x_windows.h"

namespace bm::utility::gui {
namespace {

using test::http_reply;
using test::ScriptedServer;
using test::find_window;
using test::VirtualDisplay;
using test::wait_until;

// The page asks the test where to go next, so the test decides when it navigates.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>fixture</title></head>
<body><p>fixture</p><script>
async function poll() {
  const target = await (await fetch('/next')).text();
  if (target) location.href = target; else setTimeout(poll, 50);
}
poll();
</script></body></html>)";

// The test's side of the page: what it served and where the page goes next.
class Site {
 public:
  std::string reply(const std::string& request) {
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
    if (path == "/next") return http_reply("200 OK", std::exchange(next_, ""));
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n" +
           std::string(kPage);
  }
  void go(const std::string& target) {
    std::lock_guard lock(mutex_);
    next_ = target;
  }
  bool served(const std::string& path) {
    std::lock_guard lock(mutex_);
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
  }
  bool served_prefix(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return std::any_of(paths_.begin(), paths_.end(), [&](const std::string& p) { return p.starts_with(prefix); });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::string next_;
};

TEST(WindowShell, shows_the_titled_window_and_ends_only_on_the_exact_quit_path) {
  VirtualDisplay display;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  Site site;
  ScriptedServer server([&](const std::string& request) { return site.reply(request); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  bm::test::TempDir dir;
  bm::test::ChildProcess window({BM_WINDOW_PROBE, origin + "/?token=abc"}, (dir / "window.log").string());

  // Measured once the page runs: the window is then shown at its final size.
  ASSERT_TRUE(wait_until([&] { return site.served("/?token=abc") && site.served("/next"); }))
      << bm::test::TempDir::read(dir / "window.log");
  auto shown = find_window(display.name());
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->width, 510);
  EXPECT_EQ(shown->height, 760);
  EXPECT_EQ(test::icon_size(display.name(), shown->id), "256x256");

  // Paths that only look like the quit path are ordinary pages.
  site.go("/app-exit/");
  ASSERT_TRUE(wait_until([&] { return site.served("/app-exit/"); }));
  site.go("/app-exit.html");
  ASSERT_TRUE(wait_until([&] { return site.served("/app-exit.html"); }));
  EXPECT_EQ(window.wait_for_exit(0), -1) << "the window ended on a look-alike path";

  site.go(origin + "/app-exit?bye=1#now");
  EXPECT_EQ(window.wait_for_exit(30000), 0) << bm::test::TempDir::read(dir / "window.log");
  EXPECT_FALSE(site.served_prefix("/app-exit?")) << "the quit navigation must not reach the server";
}

TEST(WindowShell, fails_without_a_display) {
  ::setenv("DISPLAY", ":9999", 1);
  bm::test::TempDir dir;
  bm::test::ChildProcess window({BM_WINDOW_PROBE, "http://127.0.0.1:1/"}, (dir / "window.log").string());
  EXPECT_EQ(window.wait_for_exit(30000), 1);
  EXPECT_EQ(bm::test::TempDir::read(dir / "window.log"), "cannot open a display for the window\n");
}

}  // namespace
}  // namespace bm::utility::gui

// The checks on the desktop session that the window's launcher hands to the server: only
// values that belong to the window's user reach the program that opens the manual.
#include "platform/display_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/require_root.h"
#include "support/temp_dir.h"

namespace bm::platform {
namespace {

namespace fs = std::filesystem;
// The expected values in the first test rest on this account's passwd entry: name nobody, home
// /nonexistent. It must also differ from root, since the path test tells the two owners apart.
constexpr uid_t kUser = 65534;  // nobody: an account with a passwd entry that is not ours

// Compares whole NAME=value entries, so a variable that is present with another value counts as
// absent.
bool has(const std::vector<std::string>& environment, const std::string& entry) {
  return std::find(environment.begin(), environment.end(), entry) != environment.end();
}

// A listening-capable socket file at path, owned by uid.
void make_socket(const fs::path& path, uid_t uid) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The strict comparison leaves room for a closing zero byte, which the zero-initialised address
  // already holds. A temporary path that is too long fails here instead of being written past the
  // array.
  ASSERT_LT(text.size(), sizeof address.sun_path);
  std::copy(text.begin(), text.end(), address.sun_path);
  // Binding is what creates the socket file. It stays on disk after the descriptor is closed, so
  // the tests have a real socket to inspect though nobody listens on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
  // The file first belongs to the account running the test. Giving it to another uid needs root.
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
}

// The mode is set in a separate step because the permissions that create_directory gives are cut
// by the umask, while chmod sets exactly the bits asked for.
fs::path private_directory(const fs::path& path, uid_t uid, mode_t mode) {
  fs::create_directory(path);
  ::chown(path.c_str(), uid, uid);
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(DisplaySession, home_and_user_come_from_the_account_never_from_outside) {
  auto environment = session_environment(kUser, {});
  EXPECT_TRUE(has(environment, "PATH=/usr/local/bin:/usr/bin:/bin"));
  EXPECT_TRUE(has(environment, "HOME=/nonexistent"));
  EXPECT_TRUE(has(environment, "USER=nobody"));
  EXPECT_TRUE(has(environment, "LOGNAME=nobody"));
  // The count catches extra entries: with nothing given, no display or session variable may
  // appear, not even as an empty value.
  EXPECT_EQ(environment.size(), 4u);
}

TEST(DisplaySession, display_names_pass_and_anything_else_is_dropped) {
  struct Case {
    std::string display;
    bool passes;
  };
  // A name passes as an optional host, a colon, a display number and an optional screen number, as
  // in localhost:10.0. A missing colon, a slash, shell text, a line feed that would begin a second
  // entry, or the six digits of :123456 all cause a refusal. The empty string is a given value, so
  // it is reported as dropped.
  const Case cases[] = {
      {":0", true},          {":1.0", true},          {"localhost:10.0", true}, {"host.example-1:2", true},
      {"", false},           {"0", false},            {":0; rm -rf /", false},  {"$(touch x):0", false},
      {":0\nX=1", false},    {"/tmp/.X11-unix/X0", false}, {":123456", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> dropped;
    auto environment = session_environment(kUser, {c.display, std::nullopt, std::nullopt, std::nullopt}, &dropped);
    EXPECT_EQ(has(environment, "DISPLAY=" + c.display), c.passes) << c.display;
    // The whole list is compared, so a refused display must be reported once and with no other
    // name beside it.
    EXPECT_EQ(dropped == std::vector<std::string>{"DISPLAY"}, !c.passes) << c.display;
  }
}

TEST(DisplaySession, paths_must_be_the_users_own_and_never_links) {
  // The fixtures need files owned by two different accounts, which only root can set up.
  BM_REQUIRE_ROOT();
  bm::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path runtime = private_directory(dir / "run-user", kUser, 0700);
  make_socket(runtime / "wayland-0", kUser);
  make_socket(runtime / "bus", kUser);
  // This socket sits in the user's own private directory but belongs to root, so a check of the
  // directory alone would let it through.
  make_socket(runtime / "roots", 0);
  // Differs from the good runtime directory only in its mode, and the next one only in its owner,
  // so each refusal has a single cause.
  const fs::path open_to_others = private_directory(dir / "open", kUser, 0755);
  const fs::path roots = private_directory(dir / "roots-dir", 0, 0700);
  // The link leads to the directory that passes when named directly, so being a link is the only
  // reason to refuse it.
  fs::create_directory_symlink(runtime, dir / "link");
  const std::string bus = "unix:path=" + (runtime / "bus").string();
  const fs::path cookie = runtime / "xauth";
  const fs::path roots_cookie = dir / "roots-xauth";
  // The zero is written as uid_t so that both pairs have the same type; with a plain int the
  // braced list would have no common element type.
  for (const auto& [file, owner] : {std::pair{cookie, kUser}, std::pair{roots_cookie, uid_t{0}}}) {
    bm::test::TempDir::write_file(file, "cookie");
    ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
  }
  // Both the link and its target belong to the user, so ownership cannot be what refuses this
  // cookie.
  fs::create_symlink(cookie, dir / "cookie-link");
  ::lchown((dir / "cookie-link").c_str(), kUser, kUser);
  const auto authority = [](const fs::path& path) { return DisplaySession{{}, {}, {}, {}, path.string()}; };

  struct Case {
    const char* name;
    DisplaySession session;
    std::vector<std::string> passed;  // names that must pass; every other given value is dropped
  };
  // Each value is judged by itself, except that a Wayland name also needs an accepted runtime
  // directory. For example, ../run-user/wayland-0 leads back to the valid socket but is still
  // refused because it is not a plain name, while XDG_RUNTIME_DIR in the same session passes.
  const Case cases[] = {
      {"the user's session", {std::nullopt, "wayland-0", runtime.string(), bus}, {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}},
      {"bus with guid", {std::nullopt, std::nullopt, std::nullopt, bus + ",guid=0123456789abcdef0123456789abcdef"}, {"DBUS_SESSION_BUS_ADDRESS"}},
      {"runtime open to others", {std::nullopt, "wayland-0", open_to_others.string(), std::nullopt}, {}},
      {"runtime of root", {std::nullopt, std::nullopt, roots.string(), std::nullopt}, {}},
      {"runtime through a link", {std::nullopt, std::nullopt, (dir / "link").string(), std::nullopt}, {}},
      {"runtime not absolute", {std::nullopt, std::nullopt, "run-user", std::nullopt}, {}},
      {"runtime with dot-dot", {std::nullopt, std::nullopt, (runtime / ".." / "run-user").string(), std::nullopt}, {}},
      {"wayland without runtime", {std::nullopt, "wayland-0", std::nullopt, std::nullopt}, {}},
      {"wayland outside runtime", {std::nullopt, "../run-user/wayland-0", runtime.string(), std::nullopt}, {"XDG_RUNTIME_DIR"}},
      {"wayland socket of root", {std::nullopt, "roots", runtime.string(), std::nullopt}, {"XDG_RUNTIME_DIR"}},
      {"bus of root", {std::nullopt, std::nullopt, std::nullopt, "unix:path=" + (runtime / "roots").string()}, {}},
      {"abstract bus", {std::nullopt, std::nullopt, std::nullopt, "unix:abstract=/tmp/dbus-x"}, {}},
      {"bus with more", {std::nullopt, std::nullopt, std::nullopt, bus + ";unix:path=/x"}, {}},
      {"the user's X cookie", authority(cookie), {"XAUTHORITY"}},
      {"X cookie of root", authority(roots_cookie), {}},
      {"X cookie through a link", authority(dir / "cookie-link"), {}},
      {"X cookie a directory", authority(runtime), {}},
      {"X cookie not absolute", authority("run-user/xauth"), {}},
      {"X cookie with dot-dot", authority(runtime / ".." / "run-user" / "xauth"), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> dropped;
    auto environment = session_environment(kUser, c.session, &dropped);
    // The optionals are held by reference into the case, which outlives this array. DISPLAY is
    // left out because no case here sets it.
    const std::pair<const char*, const std::optional<std::string>&> given[] = {
        {"WAYLAND_DISPLAY", c.session.wayland_display},
        {"XDG_RUNTIME_DIR", c.session.runtime_directory},
        {"DBUS_SESSION_BUS_ADDRESS", c.session.session_bus},
        {"XAUTHORITY", c.session.authority},
    };
    for (const auto& [name, value] : given) {
      if (!value) continue;
      const bool passes = std::find(c.passed.begin(), c.passed.end(), name) != c.passed.end();
      EXPECT_EQ(has(environment, std::string(name) + "=" + *value), passes) << c.name << ": " << name;
      // Together with the check above, this demands that a given value is either passed on or
      // named as dropped, never both and never lost silently.
      EXPECT_EQ(std::find(dropped.begin(), dropped.end(), name) != dropped.end(), !passes) << c.name << ": " << name;
    }
  }
}

}  // namespace
}  // namespace bm::platform

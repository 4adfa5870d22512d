// brindlemoors-end-utility started without a subcommand, as root on a private X display:
// it starts its server, opens the window on it, admits no second instance, and its
// server ends with it.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "utility/window/instance_lock.h"
#include "utility/window/local_port.h"
#include "utility/window/support/virtual_display.h"
#include "utility/window/support/x_windows.h"

namespace bm::utility::gui {
namespace {

using bm::test::TempDir;
using test::find_window;
using test::wait_until;
namespace fs = std::filesystem;

struct ServerProcess {
  pid_t pid = 0;
  std::uint16_t port = 0;
  std::vector<std::string> session_options;  // after --token-file FILE
};

// The serve process that names `parent` as its parent, found through /proc.
std::optional<ServerProcess> find_server(const std::string& parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = TempDir::read(entry.path() / "cmdline");
    std::vector<std::string> argv;
    for (std::size_t start = 0; start < cmdline.size();) {
      const auto end = cmdline.find('\0', start);
      argv.push_back(cmdline.substr(start, end - start));
      start = end == std::string::npos ? cmdline.size() : end + 1;
    }
    if (argv.size() < 8 || argv[1] != "serve" || argv[4] != "--parent-pid" || argv[5] != parent) continue;
    return ServerProcess{static_cast<pid_t>(std::stoi(name)), static_cast<std::uint16_t>(std::stoi(argv[3])),
                         std::vector<std::string>(argv.begin() + 8, argv.end())};
  }
  return std::nullopt;
}

// Alive and not a zombie: an orphan that ended may wait for a reaper that never comes.
bool running(pid_t pid) {
  const std::string stat = TempDir::read("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(") ");
  return state != std::string::npos && stat[state + 2] != 'Z';
}

std::string http_get(std::uint16_t port, const std::string& path) {
  auto socket = connect_loopback(port);
  if (!socket) return "";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(socket->get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(socket->get(), buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  return reply;
}

TEST(UtilityWindow, opens_on_its_own_server_once_per_user) {
  ASSERT_EQ(::geteuid(), 0u) << "the server starts without a password prompt only for root";
  test::VirtualDisplay display;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  for (const char* other : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"})
    ::unsetenv(other);
  TempDir tmp;  // the lock, the token file and the start script all live here
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const fs::path lock_file = default_lock_directory() / std::string(kLockFileName);
  ASSERT_EQ(lock_file.parent_path().parent_path(), tmp.path());

  auto first = std::make_unique<bm::test::ChildProcess>(std::vector<std::string>{BM_UTILITY},
                                                        (tmp / "first.log").string());
  std::optional<test::ShownWindow> shown;
  ASSERT_TRUE(wait_until([&] { return (shown = find_window(display.name())) && shown->width == 510; }))
      << TempDir::read(tmp / "first.log");
  EXPECT_EQ(shown->height, 760);
  EXPECT_EQ(test::icon_size(display.name(), shown->id), "256x256");

  const std::string launcher_pid = TempDir::read(lock_file);
  auto server = find_server(launcher_pid);
  ASSERT_TRUE(server.has_value()) << "no serve process with --parent-pid " << launcher_pid;
  // The window's display goes to the server, which opens the manual there.
  EXPECT_EQ(server->session_options, (std::vector<std::string>{"--display", display.name()}));
  EXPECT_NE(http_get(server->port, "/").find("<html"), std::string::npos) << "the web UI's start page";
  // Only the lock's directory and the log stay: token file and start script are gone.
  EXPECT_EQ(tmp.entries(), (std::vector<std::string>{lock_file.parent_path().filename(), "first.log"}));

  auto second = run_process({BM_UTILITY});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->exit_code, 0);
  EXPECT_EQ(second->standard_error, "Another instance of BrindleMoors End Utility is already running.\n");
  EXPECT_EQ(TempDir::read(lock_file), launcher_pid);

  first.reset();
  EXPECT_TRUE(wait_until([&] { return !running(server->pid); }, std::chrono::seconds(15)))
      << "the server outlived its window";
}

}  // namespace
}  // namespace bm::utility::gui

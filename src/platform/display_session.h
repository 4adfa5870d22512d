#pragma once
// The desktop session of the user at the window, for the program that opens a document
// for that user. The server runs with administrator rights in the cleaned environment
// of the elevation tool, so the window's launcher hands the session's settings over on
// the server's command line; every value is checked against the window's user here
// before a program gets it, and HOME comes from that user's account, never from outside.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::platform {

struct DisplaySession {
  std::optional<std::string> display;           // DISPLAY
  std::optional<std::string> wayland_display;   // WAYLAND_DISPLAY
  std::optional<std::string> runtime_directory;  // XDG_RUNTIME_DIR
  std::optional<std::string> session_bus;       // DBUS_SESSION_BUS_ADDRESS
  std::optional<std::string> authority;         // XAUTHORITY
};

// The launcher's own session, from its environment (unchecked: the server checks).
DisplaySession session_from_environment();

// The environment for a program run as uid: PATH, HOME, USER and LOGNAME from the
// account, and each session value that passes its check: DISPLAY a local or remote X
// display name; XDG_RUNTIME_DIR an absolute directory of uid's own, closed to others;
// WAYLAND_DISPLAY a socket name inside that directory; DBUS_SESSION_BUS_ADDRESS a
// "unix:path=" socket of uid's own; XAUTHORITY an absolute path to a regular file of uid's
// own. `dropped` receives the names of refused values.
std::vector<std::string> session_environment(uid_t uid, const DisplaySession& session,
                                             std::vector<std::string>* dropped = nullptr);

}  // namespace bm::platform

/*
 * Reads a desktop session's variables and, in a separate step, turns them into a program's
 * environment for a given uid. session_from_environment only collects; session_environment starts
 * from a fixed PATH and the account entry, then adds the values that pass their checks. The path
 * checks test the text first and then ask the file system for type and owner. The runtime
 * directory has to be judged before the Wayland socket, whose check builds on that result.
 */
#include "platform/display_session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

namespace bm::platform {
namespace {

constexpr const char* kSearchPath = "PATH=/usr/local/bin:/usr/bin:/bin";

// An empty variable counts as unset, so it is later neither passed on nor reported as dropped.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// regex_match must fit the whole text, which is why the patterns carry no anchors. The size test
// comes first because std::regex can recurse deeply on long input.
bool matches(const std::string& text, const char* pattern) {
  return text.size() <= 512 && std::regex_match(text, std::regex(pattern));
}

// An absolute path without "." or ".." steps, of characters that need no quoting.
bool plain_absolute_path(const std::string& path) {
  return matches(path, "(/[A-Za-z0-9_.@+-]+)+") && path.find("/./") == std::string::npos &&
         path.find("/../") == std::string::npos && !path.ends_with("/.") && !path.ends_with("/..");
}

// The object itself (never through a link) is of type `type` and uid's.
bool owned_by(const std::string& path, uid_t uid, mode_t type) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == type && info.st_uid == uid;
}

// The mask 077 refuses any permission for group or others: mode 0700 passes, 0750 does not.
bool runtime_directory_ok(const std::string& path, uid_t uid) {
  struct stat info {};
  return plain_absolute_path(path) && owned_by(path, uid, S_IFDIR) && ::lstat(path.c_str(), &info) == 0 &&
         (info.st_mode & 077) == 0;
}

// Takes a single unix:path address with an optional guid. The path part excludes comma and
// semicolon, so further keys or a list of addresses do not match, and parts[1] is the socket path
// alone.
bool session_bus_ok(const std::string& address, uid_t uid) {
  std::smatch parts;
  static const std::regex form("unix:path=([^,;]+)(,guid=[0-9a-f]{32})?");
  if (address.size() > 512 || !std::regex_match(address, parts, form)) return false;
  const std::string socket = parts[1].str();
  return plain_absolute_path(socket) && owned_by(socket, uid, S_IFSOCK);
}

struct Account {
  std::string name;
  std::string home;
};

// sysconf may give -1 for "no fixed limit", hence the fallback size. An unknown uid can return 0
// with found left null, so both are tested. The strings in entry point into buffer and are copied
// into Account before it is released.
std::optional<Account> account_of(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return Account{entry.pw_name, entry.pw_dir};
}

}  // namespace

DisplaySession session_from_environment() {
  return DisplaySession{variable("DISPLAY"), variable("WAYLAND_DISPLAY"), variable("XDG_RUNTIME_DIR"),
                        variable("DBUS_SESSION_BUS_ADDRESS"), variable("XAUTHORITY")};
}

std::vector<std::string> session_environment(uid_t uid, const DisplaySession& session,
                                             std::vector<std::string>* dropped) {
  std::vector<std::string> environment{kSearchPath};
  if (auto account = account_of(uid)) {
    environment.push_back("HOME=" + account->home);
    environment.push_back("USER=" + account->name);
    environment.push_back("LOGNAME=" + account->name);
  }
  // An absent value is skipped silently; only a value that is present and refused has its name put
  // in dropped.
  auto offer = [&](const char* name, const std::optional<std::string>& value, bool ok) {
    if (!value) return;
    if (ok) environment.push_back(fmt::format("{}={}", name, *value));
    else if (dropped) dropped->push_back(name);
  };
  const auto& display = session.display;
  // Matches ":0" as well as "localhost:10.0"; the host part may be empty, the display number may
  // not.
  offer("DISPLAY", display, display && matches(*display, "[A-Za-z0-9.-]*:[0-9]{1,5}(\\.[0-9]{1,3})?"));
  const auto& runtime = session.runtime_directory;
  const bool runtime_ok = runtime && runtime_directory_ok(*runtime, uid);
  offer("XDG_RUNTIME_DIR", runtime, runtime_ok);
  const auto& wayland = session.wayland_display;
  // The name pattern allows no slash and no leading dot, so the joined path stays directly inside
  // the runtime directory. Testing runtime_ok before owned_by also keeps an absent runtime from
  // being dereferenced.
  offer("WAYLAND_DISPLAY", wayland,
        wayland && runtime_ok && matches(*wayland, "[A-Za-z0-9_-][A-Za-z0-9_.-]{0,63}") &&
            owned_by(*runtime + "/" + *wayland, uid, S_IFSOCK));
  const auto& bus = session.session_bus;
  offer("DBUS_SESSION_BUS_ADDRESS", bus, bus && session_bus_ok(*bus, uid));
  // The X server's cookie, when the display's is not in ~/.Xauthority.
  const auto& authority = session.authority;
  offer("XAUTHORITY", authority,
        authority && plain_absolute_path(*authority) && owned_by(*authority, uid, S_IFREG));
  return environment;
}

}  // namespace bm::platform

/*
 * Composes the script's text and puts it on disk as two separate steps. Paths and session values
 * pass through shell_quote, so spaces and shell characters in them stay plain text. The
 * StartScript object owns the directory and the file from the moment the directory exists, and its
 * destructor deletes both, so it must be kept until the script has run.
 */
#include "utility/window/start_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>
#include <utility>

#include "common/unique_fd.h"

namespace bm::utility::gui {

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string start_script_text(const ServeCommand& command) {
  std::string session;
  const std::pair<const char*, const std::optional<std::string>&> options[] = {
      {"--display", command.session.display},
      {"--wayland-display", command.session.wayland_display},
      {"--xdg-runtime-dir", command.session.runtime_directory},
      {"--dbus-session-bus-address", command.session.session_bus},
      {"--xauthority", command.session.authority},
  };
  for (const auto& [option, value] : options) {
    // A missing value adds no option, while a present but empty one is passed as ''. The leading
    // space lets the result follow the token file directly.
    if (value) session += fmt::format(" {} {}", option, shell_quote(*value));
  }
  // The trailing & lets the shell exit without waiting for the server, so a finished script says
  // nothing about whether the port is open yet.
  return fmt::format("#!/bin/sh\n{} serve --port {} --parent-pid {} --token-file {}{} </dev/null >/dev/null 2>&1 &\n",
                     shell_quote(command.executable.string()), command.port, command.parent_pid,
                     shell_quote(command.token_file.string()), session);
}

// script_ is built from directory_, which works because directory_ is declared first and so
// initialised first.
StartScript::StartScript(std::filesystem::path directory)
    : directory_(std::move(directory)), script_(directory_ / kStartScriptName) {}

// The source is left with empty paths, which its destructor takes as nothing to do; otherwise a
// moved-from object could delete the script still in use.
StartScript::StartScript(StartScript&& other) noexcept
    : directory_(std::exchange(other.directory_, {})), script_(std::exchange(other.script_, {})) {}

StartScript::~StartScript() {
  if (directory_.empty()) return;
  std::error_code ignored;
  // The file goes first, because remove deletes a directory only when it is empty.
  std::filesystem::remove(script_, ignored);
  std::filesystem::remove(directory_, ignored);
}

Result<StartScript> StartScript::write(const std::filesystem::path& parent, std::string_view text) {
  std::string pattern = (parent / "brindlemoors-end-utility-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string; it
  // holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(fmt::format("cannot create a private directory in {}: {}", parent.string(), os_error_text(errno)));
  // Created before the file is opened, so the failures below also remove the directory.
  StartScript script{std::filesystem::path(pattern)};
  UniqueFd file(::open(script.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!file) return fail(fmt::format("cannot create {}: {}", script.path().string(), os_error_text(errno)));
  // The umask can take bits away from the mode given to open; this sets exactly 0700, including
  // the owner's execute bit.
  if (::fchmod(file.get(), 0700) != 0)
    return fail(fmt::format("cannot set the mode of {}: {}", script.path().string(), os_error_text(errno)));
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("cannot write {}: {}", script.path().string(), os_error_text(errno)));
    done += static_cast<std::size_t>(n);
  }
  return script;
}

}  // namespace bm::utility::gui

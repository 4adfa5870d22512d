#pragma once
// Opening a document (the user manual) in the user's default application, with the
// rights of the user who sits at the window and never with administrator rights, even
// when the caller runs as root.
#include <sys/types.h>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/command_runner.h"
#include "platform/display_session.h"

namespace bm::platform {

struct DocumentUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// macOS: /usr/bin/open PATH, through launchctl asuser and sudo -u when the caller is
// another user (root).
std::vector<std::string> macos_open_argv(const std::string& path, const DocumentUser& user, bool switch_user);
// Linux: /usr/bin/xdg-open PATH, through setpriv when the caller is another user.
std::vector<std::string> linux_open_argv(const std::string& path, const DocumentUser& user, bool switch_user);

// The argv for the system this program was built for.
std::vector<std::string> system_open_argv(const std::string& path, const DocumentUser& user, bool switch_user);

// The opener's environment: Linux gives it the user's checked desktop session (see
// session_environment); macOS leaves it to launchctl asuser (nullopt: inherited).
std::optional<std::vector<std::string>> system_open_environment(const DocumentUser& user,
                                                                const DisplaySession& session);

// The owner of a running process (the window that started this server).
Result<DocumentUser> process_owner(pid_t pid);

// Runs the system's opener for the path as `user` in that user's desktop session and
// waits for it (not for what it leaves running). Refuses root. A failure says why, with
// what the opener said. `stop` ends the opener early.
Result<void> open_document_as(const std::string& path, const DocumentUser& user, const DisplaySession& session,
                              CommandRunner& runner, std::stop_token stop = {});

}  // namespace bm::platform

#pragma once
// Opening a document (the user manual) in the user's default application, with the
// rights of the user who sits at the window and never with administrator rights, even
// when the caller runs as root.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/command_runner.h"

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

// The owner of a running process (the window that started this server).
Result<DocumentUser> process_owner(pid_t pid);

// Runs the system's opener for the path as `user` and waits for it. Refuses root.
Result<void> open_document_as(const std::string& path, const DocumentUser& user, CommandRunner& runner);

}  // namespace bm::platform

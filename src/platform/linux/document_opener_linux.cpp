/*
 * Supplies the Linux side of the document opener: the xdg-open command, the checked session
 * environment and the owner of a process.
 */
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/document_opener.h"

namespace bm::platform {

std::vector<std::string> system_open_argv(const std::string& path, const DocumentUser& user, bool switch_user) {
  return linux_open_argv(path, user, switch_user);
}

std::optional<std::vector<std::string>> system_open_environment(const DocumentUser& user,
                                                                const DisplaySession& session) {
  return session_environment(user.uid, session);
}

Result<DocumentUser> process_owner(pid_t pid) {
  struct stat st {};
  // The /proc directory of a process normally belongs to its effective uid and gid, so a stat is
  // enough; for a process that has ended it fails and the system's error text is returned.
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0) return fail(os_error_text(errno));
  return DocumentUser{st.st_uid, st.st_gid};
}

}  // namespace bm::platform

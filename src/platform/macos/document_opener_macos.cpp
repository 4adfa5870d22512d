/*
 * Supplies the macOS side of opening documents: the command line comes from macos_open_argv, no
 * environment is given, and a process's owner is read from the kernel's process table.
 */
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>

#include "platform/document_opener.h"

namespace bm::platform {

std::vector<std::string> system_open_argv(const std::string& path, const DocumentUser& user, bool switch_user) {
  return macos_open_argv(path, user, switch_user);
}

std::optional<std::vector<std::string>> system_open_environment(const DocumentUser&, const DisplaySession&) {
  return std::nullopt;
}

Result<DocumentUser> process_owner(pid_t pid) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0) return fail(os_error_text(errno));
  // For an unknown pid sysctl succeeds but returns no data.
  if (size == 0) return fail(os_error_text(ESRCH));
  return DocumentUser{info.kp_eproc.e_ucred.cr_uid, info.kp_eproc.e_pcred.p_rgid};
}

}  // namespace bm::platform

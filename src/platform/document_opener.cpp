#include "platform/document_opener.h"

#include <unistd.h>

#include <fmt/format.h>

namespace bm::platform {

std::vector<std::string> macos_open_argv(const std::string& path, const DocumentUser& user, bool switch_user) {
  if (!switch_user) return {"/usr/bin/open", path};
  const std::string uid = std::to_string(user.uid);
  return {"/bin/launchctl", "asuser", uid, "/usr/bin/sudo", "-u", "#" + uid, "/usr/bin/open", path};
}

std::vector<std::string> linux_open_argv(const std::string& path, const DocumentUser& user, bool switch_user) {
  if (!switch_user) return {"/usr/bin/xdg-open", path};
  return {"/usr/bin/setpriv",
          fmt::format("--reuid={}", user.uid),
          fmt::format("--regid={}", user.gid),
          "--init-groups",
          "--",
          "/usr/bin/xdg-open",
          path};
}

Result<void> open_document_as(const std::string& path, const DocumentUser& user, CommandRunner& runner) {
  if (user.uid == 0) return fail("documents are not opened with administrator rights");
  auto ran = runner.run(system_open_argv(path, user, ::geteuid() != user.uid),
                        ProcessOptions{.timeout = std::chrono::seconds(30)});
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0) return fail(fmt::format("the opener exited with code {}", ran->exit_code));
  return {};
}

}  // namespace bm::platform

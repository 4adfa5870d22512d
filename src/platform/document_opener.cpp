/*
 * Builds the command line that opens a path for a given user, runs it and turns its outcome into
 * an error text. open_document_as takes argv and environment from the system_ functions, which
 * pick the form for the platform, and runs them through the passed-in runner.
 */
#include "platform/document_opener.h"

#include <unistd.h>

#include <cctype>

#include <fmt/format.h>

#include "common/utf8.h"

namespace bm::platform {

std::vector<std::string> macos_open_argv(const std::string& path, const DocumentUser& user, bool switch_user) {
  if (!switch_user) return {"/usr/bin/open", path};
  const std::string uid = std::to_string(user.uid);
  // sudo reads a user that starts with # as a numeric uid, so 501 is passed as "#501" and no
  // account name has to be looked up.
  return {"/bin/launchctl", "asuser", uid, "/usr/bin/sudo", "-u", "#" + uid, "/usr/bin/open", path};
}

std::vector<std::string> linux_open_argv(const std::string& path, const DocumentUser& user, bool switch_user) {
  if (!switch_user) return {"/usr/bin/xdg-open", path};
  // --init-groups replaces the caller's supplementary groups with those of the target user;
  // without it root's groups would stay with the opener.
  return {"/usr/bin/setpriv",
          fmt::format("--reuid={}", user.uid),
          fmt::format("--regid={}", user.gid),
          "--init-groups",
          "--",
          "/usr/bin/xdg-open",
          path};
}

Result<void> open_document_as(const std::string& path, const DocumentUser& user, const DisplaySession& session,
                              CommandRunner& runner, std::stop_token stop) {
  // DocumentUser starts with uid 0, so a user that was never filled in is refused here too.
  if (user.uid == 0) return fail("documents are not opened with administrator rights");
  ProcessOptions options;
  options.environment = system_open_environment(user, session);
  options.timeout = std::chrono::seconds(30);
  options.stop = std::move(stop);
  auto ran = runner.run(system_open_argv(path, user, ::geteuid() != user.uid), options);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code == 0) return {};
  // Only the last line of the output is kept. Trailing white space has to go first, or the search
  // for the line break would find the final one: "a\nb\n" becomes "b".
  std::string said = replace_invalid_utf8(ran->standard_error);
  while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
  if (auto last = said.rfind('\n'); last != std::string::npos) said.erase(0, last + 1);
  if (ran->signal != 0) return fail(fmt::format("the opener was ended by signal {}", ran->signal));
  if (said.empty()) return fail(fmt::format("the opener exited with code {}", ran->exit_code));
  return fail(fmt::format("the opener exited with code {}: {}", ran->exit_code, said));
}

}  // namespace bm::platform

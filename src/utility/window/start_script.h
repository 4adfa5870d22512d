#pragma once
// The two-line shell script that starts the local server as root in the background. It
// lives in a directory made for it alone and private to the user, so nobody else can
// swap it between writing and running.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/display_session.h"

namespace bm::utility::gui {

inline constexpr std::string_view kStartScriptName = "brindlemoors-end-utility-start.sh";

// The text as one shell word taken literally: in single quotes, each single quote
// written as '\''.
std::string shell_quote(std::string_view text);

struct ServeCommand {
  std::filesystem::path executable;
  std::uint16_t port = 0;
  pid_t parent_pid = 0;
  std::filesystem::path token_file;
  // The launcher's desktop session, passed on as options (the server checks them).
  platform::DisplaySession session;
};

// "#!/bin/sh" and the serve command line (with an option for each session value the
// launcher has), detached from the script's streams and run in the background.
std::string start_script_text(const ServeCommand& command);

// The script in a fresh 0700 directory under `parent`; both are removed when the object
// goes away.
class StartScript {
 public:
  static Result<StartScript> write(const std::filesystem::path& parent, std::string_view text);

  StartScript(StartScript&& other) noexcept;
  StartScript& operator=(StartScript&&) = delete;
  ~StartScript();

  const std::filesystem::path& path() const { return script_; }

 private:
  explicit StartScript(std::filesystem::path directory);
  std::filesystem::path directory_;
  std::filesystem::path script_;
};

}  // namespace bm::utility::gui

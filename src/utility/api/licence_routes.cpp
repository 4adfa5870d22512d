#include "utility/api/licence_routes.h"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "utility/api/home_directory.h"

namespace bm::utility {

ApiReply get_eula(const ApiRequest&, const ApiContext& context) {
  struct stat info {};
  bool accepted = ::lstat(context.eula_marker_path().c_str(), &info) == 0 && S_ISREG(info.st_mode);
  nlohmann::ordered_json body;
  body["accepted"] = accepted;
  body["text"] = eula_text();
  return json_reply(200, body);
}

ApiReply accept_eula(const ApiRequest&, const ApiContext& context) {
  (void)ensure_home_directory(context.home_directory);  // a failure shows in the write below
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::string content = seconds >= 0 ? std::to_string(seconds) : std::string("accepted");
  // The marker replaces whatever is at its name (a planted link included) and is readable
  // by everyone: it holds no secret.
  if (auto written = write_file_atomically(context.eula_marker_path(), content, 0644); !written)
    return error_reply(500, fmt::format("Failed to save acceptance: {}", written.error().message));
  return success_reply("EULA accepted");
}

}  // namespace bm::utility

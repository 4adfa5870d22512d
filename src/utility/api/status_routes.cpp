#include "utility/api/status_routes.h"

#include "shared/status_client.h"
#include "shared/version.h"

namespace bm::utility {
namespace {

#ifdef __APPLE__
constexpr std::string_view kOs = "macos";
#else
constexpr std::string_view kOs = "linux";
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

}  // namespace

ApiReply get_status(const ApiRequest&, const ApiContext& context) {
  auto document = shared::read_status_document(context.status_socket_path, context.status_time_limit);
  if (document) return ApiReply::json(200, std::move(*document));
  nlohmann::ordered_json body;
  body["error"] = document.error().message;
  return json_reply(200, body);
}

ApiReply version_info(const ApiRequest&, const ApiContext&) {
  nlohmann::ordered_json body;
  body["utility_version"] = shared::kVersion;
  body["os"] = kOs;
  body["arch"] = kArch;
  return json_reply(200, body);
}

}  // namespace bm::utility

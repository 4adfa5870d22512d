#include "utility/api/status_routes.h"

#include "shared/status_client_async.h"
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

void get_status(const ApiRequest& request, const ApiContext& context, const asio::any_io_executor& executor,
                ReplySink reply) {
  shared::async_read_status_document(
      executor, context.status_socket_path,
      [reply = std::move(reply)](Result<std::string> document) {
        if (document) return reply(ApiReply::json(200, std::move(*document)));
        nlohmann::ordered_json body;
        body["error"] = document.error().message;
        reply(json_reply(200, body));
      },
      context.status_time_limit, shared::kMaxStatusBytes, request.cancelled);
}

ApiReply version_info(const ApiRequest&, const ApiContext&) {
  nlohmann::ordered_json body;
  body["utility_version"] = shared::kVersion;
  body["os"] = kOs;
  body["arch"] = kArch;
  return json_reply(200, body);
}

}  // namespace bm::utility

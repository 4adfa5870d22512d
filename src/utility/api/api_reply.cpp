#include "utility/api/api_reply.h"

namespace bm::utility {

ApiReply json_reply(int status, const nlohmann::ordered_json& value) {
  // Texts from the agent or the system may hold invalid UTF-8; they are shown with
  // U+FFFD rather than failing the reply.
  return ApiReply::json(status, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

ApiReply success_reply(std::string_view message) {
  nlohmann::ordered_json body;
  body["success"] = true;
  body["message"] = message;
  return json_reply(200, body);
}

ApiReply error_reply(int status, std::string_view error) {
  nlohmann::ordered_json body;
  body["success"] = false;
  body["error"] = error;
  return json_reply(status, body);
}

}  // namespace bm::utility

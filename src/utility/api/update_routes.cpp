#include "utility/api/update_routes.h"

#include <fmt/format.h>

#include "utility/updater/updater.h"

namespace bm::utility {

RecordSpec update_apply_request_spec() {
  return RecordSpec{"struct UpdateApplyRequest", {{"version", FieldType::Text, true}}};
}

ApiReply update_check(const ApiRequest&, const ApiContext& context) {
  return json_reply(200, to_json(context.updater->check()));
}

ApiReply update_status(const ApiRequest&, const ApiContext& context) {
  return json_reply(200, to_json(context.updater->install_status()));
}

ApiReply update_apply(const ApiRequest& request, const ApiContext& context) {
  auto applied = context.updater->apply(request.body.at("version").get<std::string>());
  if (!applied) return error_reply(500, applied.error().message);
  if (applied->installed) return success_reply(fmt::format("Version {} has been installed", applied->version));
  return success_reply(fmt::format("The installer for version {} has been started", applied->version));
}

}  // namespace bm::utility

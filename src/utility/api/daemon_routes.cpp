/*
 * Answers the three daemon requests through the context's service manager, within the call. Start
 * and stop share one mapping from result to reply, while a status is sent with 200 whatever state
 * it reports.
 */
#include "utility/api/daemon_routes.h"

namespace bm::utility {
namespace {

ApiReply outcome_reply(const Result<std::string>& outcome) {
  if (outcome) return success_reply(*outcome);
  return error_reply(500, outcome.error().message);
}

}  // namespace

ApiReply daemon_status(const ApiRequest&, const ApiContext& context) {
  platform::DaemonStatus status = context.service_manager->get_daemon_status();
  // The ordered type keeps insertion order, so "state" comes before "detail" in the reply.
  nlohmann::ordered_json body;
  body["state"] = status.state;
  body["detail"] = status.detail;
  return json_reply(200, body);
}

ApiReply daemon_start(const ApiRequest&, const ApiContext& context) {
  return outcome_reply(context.service_manager->start_daemon());
}

ApiReply daemon_stop(const ApiRequest&, const ApiContext& context) {
  return outcome_reply(context.service_manager->stop_daemon());
}

}  // namespace bm::utility

/*
 * One table, built on first use, drives both the choice of a handler and the fallback for requests
 * that match nothing. find_route() searches it and dispatch() calls what was found, so a new row
 * is enough to make a route reachable. Rows are filled by position, and one that leaves out the
 * pace counts as may_wait.
 */
#include "utility/api/api_routes.h"

#include "utility/api/config_routes.h"
#include "utility/api/daemon_routes.h"
#include "utility/api/index_routes.h"
#include "utility/api/licence_routes.h"
#include "utility/api/manual_routes.h"
#include "utility/api/registration_routes.h"
#include "utility/api/status_routes.h"
#include "utility/api/update_routes.h"

namespace bm::utility {

const std::vector<Route>& api_routes() {
  // Initialised once even when threads race here, and const afterwards, so pointers from
  // find_route() into it stay valid.
  static const std::vector<Route> routes = {
      {"GET", "/api/status", std::nullopt, nullptr, HandlerPace::at_once, get_status},
      {"GET", "/api/registration", std::nullopt, get_registration},
      {"POST", "/api/init", init_request_spec(), init_end},
      {"POST", "/api/init-with-cert", init_with_cert_request_spec(), init_end_with_cert},
      {"GET", "/api/daemon/status", std::nullopt, daemon_status},
      {"POST", "/api/daemon/start", std::nullopt, daemon_start},
      {"POST", "/api/daemon/stop", std::nullopt, daemon_stop},
      {"POST", "/api/shutdown", std::nullopt, shutdown},
      {"GET", "/api/version", std::nullopt, version_info, HandlerPace::at_once},
      {"GET", "/api/eula", std::nullopt, get_eula},
      {"POST", "/api/eula/accept", std::nullopt, accept_eula},
      {"POST", "/api/manual", std::nullopt, open_manual},
      {"GET", "/api/config", std::nullopt, get_config},
      {"PUT", "/api/config", advanced_config_spec(), put_config},
      {"GET", "/api/update/check", std::nullopt, update_check},
      {"GET", "/api/update/status", std::nullopt, update_status},
      {"POST", "/api/update/apply", update_apply_request_spec(), update_apply},
      {"GET", "/handshake", std::nullopt, handshake, HandlerPace::at_once},
      {"GET", "/", std::nullopt, serve_index, HandlerPace::at_once},
  };
  return routes;
}

const Route* find_route(const std::vector<Route>& routes, std::string_view method, std::string_view path) {
  // Both strings must match exactly, case included, and the first matching row wins.
  for (const auto& route : routes)
    if (route.method == method && route.path == path) return &route;
  return nullptr;
}

ApiReply dispatch(const std::vector<Route>& routes, const ApiRequest& request, const ApiContext& context) {
  if (const Route* route = find_route(routes, request.method, request.path)) return route->handler(request, context);
  // GET /api/init lands here, since that path is bound to POST alone, while POST /api/config goes
  // on to the 404.
  if (request.method == "GET") return serve_embedded(request, context);
  return ApiReply::empty(404);
}

}  // namespace bm::utility

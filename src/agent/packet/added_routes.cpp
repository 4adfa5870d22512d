/*
 * Keeps one process-wide, mutex-guarded list of added routes and deletes each with a platform
 * command. The first call that remembers a route also registers the removal to run at process
 * exit.
 */
#include "agent/packet/added_routes.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "agent/base/agent_log.h"
#include "common/process_exit.h"
#include "platform/target_routes.h"

namespace bm::agent {
namespace {

struct AddedRoute {
  // Not owned, and used again at removal, so the runner must live until then.
  platform::CommandRunner* runner;
  platform::Ipv4Range range;
};

struct AddedRoutes {
  std::mutex mutex;
  std::vector<AddedRoute> routes;
  bool cleanup_registered = false;
};

// Never destroyed: removal runs on exit paths that skip static destructors.
AddedRoutes& added() {
  static auto* instance = new AddedRoutes;
  return *instance;
}

}  // namespace

void remember_added_route(platform::CommandRunner& runner, const platform::Ipv4Range& range) {
  std::lock_guard lock(added().mutex);
  auto& routes = added().routes;
  // Compared by range alone: a repeated range keeps the runner it was first given.
  if (std::none_of(routes.begin(), routes.end(), [&](const AddedRoute& r) { return r.range == range; }))
    routes.push_back({&runner, range});
  if (!added().cleanup_registered) {
    added().cleanup_registered = true;
    on_process_exit(remove_added_routes);
  }
}

void remove_added_routes() {
  std::vector<AddedRoute> routes;
  {
    std::lock_guard lock(added().mutex);
    // Emptied under the lock, so the commands run without it and a second call finds nothing to
    // delete twice.
    routes.swap(added().routes);
  }
  for (const AddedRoute& route : routes) {
    platform::RouteCommand command = platform::target_route_delete_command(route.range);
    auto outcome = route.runner->run(command.argv);
    if (!outcome) {
      console_error_line(command.not_started_line(outcome.error().message));
    } else if (outcome->exit_code != 0) {
      console_error_line(command.failed_line(outcome->standard_error));
    }
  }
}

}  // namespace bm::agent

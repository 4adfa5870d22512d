#pragma once
// Daemon control for the web UI's start and stop buttons and its running badge, through
// the service manager of this system.
#include "utility/api/api_routes.h"

namespace bm::utility {

// GET /api/daemon/status: DaemonStatus, always 200.
ApiReply daemon_status(const ApiRequest& request, const ApiContext& context);
// POST /api/daemon/start and /api/daemon/stop: 200 SuccessResponse or 500 ErrorResponse.
ApiReply daemon_start(const ApiRequest& request, const ApiContext& context);
ApiReply daemon_stop(const ApiRequest& request, const ApiContext& context);

}  // namespace bm::utility

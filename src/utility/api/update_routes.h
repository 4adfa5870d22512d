#pragma once
// The software update card's routes: check, follow and start an update through the
// process's updater.
#include "utility/api/api_routes.h"

namespace bm::utility {

// The body of POST /api/update/apply: the version the user agreed to install.
RecordSpec update_apply_request_spec();

// GET /api/update/check: UpdateStatus, always 200.
ApiReply update_check(const ApiRequest& request, const ApiContext& context);
// GET /api/update/status: InstallStatus, always 200.
ApiReply update_status(const ApiRequest& request, const ApiContext& context);
// POST /api/update/apply: 200 once the installer runs, 500 with the updater's reason.
ApiReply update_apply(const ApiRequest& request, const ApiContext& context);

}  // namespace bm::utility

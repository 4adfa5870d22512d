#pragma once
// Fetching the update manifest and its signature from the update host, and what the
// signed manifest offers this end.
#include <string>

#include "common/error.h"
#include "utility/updater/https_fetch.h"
#include "utility/updater/manifest.h"
#include "utility/updater/update_settings.h"

namespace bm::utility {

// The client every updater request uses: user agent "end-utility/{version}", the
// build's trust settings and connect limit.
HttpsClientSettings updater_client_settings(const UpdateSettings& settings);

std::string manifest_url(const UpdateSettings& settings);

// Fetches manifest.json and manifest.json.sig, refuses a manifest whose signature does
// not verify under the build's key, and evaluates it with select_update against
// baseline_version (the running version, or one installed since).
Result<CheckResult> fetch_update(const UpdateSettings& settings, const std::string& baseline_version);

}  // namespace bm::utility

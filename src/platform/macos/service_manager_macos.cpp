/*
 * Makes launchd the service manager of macOS, handing on the job file and runner.
 */
#include "platform/service_manager.h"

namespace bm::platform {

std::unique_ptr<ServiceManager> make_service_manager(std::filesystem::path job_file, CommandRunner& runner) {
  return make_launchd_service_manager(std::move(job_file), runner);
}

}  // namespace bm::platform

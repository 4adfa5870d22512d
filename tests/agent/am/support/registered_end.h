#pragma once
// An end registered with the development Authorization Manager through the agent's own
// `init`, in a home directory of its own, for tests of what a registered agent does.
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "agent/am/support/dev_auth_manager_process.h"
#include "agent/registration/registration_store.h"
#include "common/process_runner.h"
#include "support/temp_dir.h"

namespace bm::agent::testing {

class RegisteredEnd {
 public:
  RegisteredEnd() {
    // The server's certificate comes from the development CA.
    ::setenv("SSL_CERT_FILE", (state.dir() / "ca-cert.pem").c_str(), 1);
    home.write("bootstrap-cert.pem", state.file("bootstrap-cert.pem"));
    home.write("bootstrap-key.pem", state.file("bootstrap-key.pem"));
    ::chmod((home / "bootstrap-key.pem").c_str(), 0600);
    auto registered = run_process({BM_AGENT_BINARY, "init", "--auth-manager-endpoint", server.endpoint()},
                                  ProcessOptions{.working_directory = home.path().string()});
    if (!registered || registered->exit_code != 0)
      throw std::runtime_error("init failed: " + (registered ? registered->standard_output + registered->standard_error
                                                             : registered.error().message));
    store = EndRegistrationManager::load(registration_file());
    uuid = *store->end_uuid;
  }
  ~RegisteredEnd() { ::unsetenv("SSL_CERT_FILE"); }
  RegisteredEnd(const RegisteredEnd&) = delete;
  RegisteredEnd& operator=(const RegisteredEnd&) = delete;

  std::filesystem::path registration_file() const { return home / "registration.json"; }
  // The file as it is now.
  EndRegistrationManager stored() const { return EndRegistrationManager::load(registration_file()); }

  DevAuthManagerState state;
  DevAuthManagerServer server{state};
  test::TempDir home;
  std::optional<EndRegistrationManager> store;
  std::string uuid;
};

}  // namespace bm::agent::testing

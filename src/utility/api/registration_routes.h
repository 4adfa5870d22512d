#pragma once
// Registration through the web UI: each request runs the agent's `init` beside the
// utility and turns its end into a reply, including the certificate-approval exchange.
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/process_runner.h"
#include "utility/api/api_routes.h"

namespace bm::utility {

RecordSpec init_request_spec();
RecordSpec init_with_cert_request_spec();

// POST /api/init
ApiReply init_end(const ApiRequest& request, const ApiContext& context);
// POST /api/init-with-cert
ApiReply init_end_with_cert(const ApiRequest& request, const ApiContext& context);

struct InitCall {
  std::string auth_manager_endpoint;
  std::string end_name;
  std::string protection_code;
  std::optional<std::string> accepted_server_cert_pem;
};

// The agent's arguments after the program: "init", the endpoint, the certificate when
// given, the name when not empty, and "--protection-code-stdin" when there is a code
// (the code itself goes to standard input, never into the process list).
std::vector<std::string> init_arguments(const InitCall& call);

// A refusal for values the agent would read as options of its own, or other values
// that cannot be handed over intact.
std::optional<ApiReply> check_init_values(const InitCall& call);

// The reply for the agent's end. approval_allowed: exit code 2 with the marker line may
// ask for certificate approval.
ApiReply init_outcome_reply(const ProcessOutput& output, bool approval_allowed);

// The agent program beside the given executable, or empty when there is none.
std::filesystem::path find_end_binary(const std::filesystem::path& own_executable);

}  // namespace bm::utility

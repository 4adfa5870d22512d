/*
 * Registers this machine by running the agent program with its `init` command and turning the
 * result into an API reply. Both routes build an InitCall from the request body and share one
 * path: check the values, prepare the home directory, run the agent under a time limit, judge its
 * output. They differ in one point. The first route may come back with a server certificate for
 * the user to approve, and the second carries the certificate that was accepted and treats a
 * further demand for approval as a failure.
 */
#include "utility/api/registration_routes.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "common/strict_json.h"
#include "common/utf8.h"
#include "shared/product_paths.h"
#include "utility/api/home_directory.h"

namespace bm::utility {
namespace {

// Stands at the very start of the agent's standard output, followed by JSON about the certificate.
constexpr std::string_view kApprovalMarker = "CERT_APPROVAL_REQUIRED:";
// Of what the agent prints, the end is kept: an error says what went wrong last.
constexpr std::size_t kMaxAgentOutputBytes = 64 * 1024;

// The kept end of one output stream, with a note when its beginning was left out.
std::string shown_output(std::string_view kept, std::size_t cut) {
  if (cut == 0) return replace_invalid_utf8(kept);
  // The cut may have split a character: start at the next whole one.
  std::size_t start = 0;
  while (start < kept.size() && start < 3 && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) ++start;
  // The count includes the bytes skipped to reach a whole character: with 1000 cut and 2 skipped,
  // the note says 1002. Three skips are enough, as a UTF-8 character has at most three
  // continuation bytes.
  return fmt::format("[the first {} bytes of the agent's output were left out]\n{}", cut + start,
                     replace_invalid_utf8(kept.substr(start)));
}

// The result is a view into the argument and must not outlive it; a text of blanks only gives an
// empty view.
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The body must hold every field of the matching spec, because operator[] on a const object does
// not check for a missing key. read_json_record() provides this by filling in the defaults. Pass
// `with_cert` only for a body read with the certificate spec.
InitCall call_from(const nlohmann::json& body, bool with_cert) {
  InitCall call{body["auth_manager_endpoint"].get<std::string>(), body["end_name"].get<std::string>(),
                body["protection_code"].get<std::string>(), std::nullopt};
  if (with_cert) call.accepted_server_cert_pem = body["accepted_server_cert_pem"].get<std::string>();
  return call;
}

// The agent runs with only what it needs from the environment: a fixed search path, a
// home, and the proxy settings its HTTPS client honours.
std::vector<std::string> agent_environment(const std::filesystem::path& home) {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home.string()};
  // Both spellings are passed on as they are; a variable that is not set is left out rather than
  // passed empty.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    if (const char* value = std::getenv(name)) environment.push_back(fmt::format("{}={}", name, value));
  return environment;
}

ApiReply run_init(const InitCall& call, const ApiContext& context, bool approval_allowed, std::stop_token cancelled) {
  // Refused values stop the call before the home directory is touched or a process started.
  if (auto refusal = check_init_values(call)) return *refusal;
  if (context.agent_program.empty())
    return error_reply(500, fmt::format("Failed to run end binary: {}", os_error_text(ENOENT)));
  (void)ensure_home_directory(context.home_directory);  // a failure shows when the agent starts

  std::vector<std::string> argv = {context.agent_program.string()};
  for (auto& argument : init_arguments(call)) argv.push_back(std::move(argument));
  ProcessOptions options;
  options.environment = agent_environment(context.home_directory);
  options.working_directory = context.home_directory.string();
  // The code goes through standard input because a process's arguments can show up in process
  // listings. init_arguments() adds the matching flag under the same condition, so the agent is
  // told to read a line exactly when one is sent.
  if (!call.protection_code.empty()) options.standard_input = call.protection_code + "\n";
  options.timeout = context.agent_time_limit;
  options.max_output_bytes = kMaxAgentOutputBytes;
  options.stop = std::move(cancelled);

  auto started = std::chrono::steady_clock::now();
  auto output = run_process(argv, options);
  if (!output) {
    // Elapsed time tells a run stopped at the limit from one that failed for another reason. The
    // clock starts before the process does, so a run that used its full limit measures at least
    // that long.
    if (std::chrono::steady_clock::now() - started >= context.agent_time_limit)
      return error_reply(500, fmt::format("The agent did not finish registering within {}s and was stopped",
                                          std::chrono::duration_cast<std::chrono::seconds>(context.agent_time_limit).count()));
    return error_reply(500, fmt::format("Failed to run end binary: {}", output.error().message));
  }
  // An agent that ran and exited with an error also arrives here; only a run without a result is
  // handled above.
  return init_outcome_reply(*output, approval_allowed);
}

}  // namespace

// The order of the fields matters as well as their names, since an array body is matched to them
// by position.
RecordSpec init_request_spec() {
  return {"struct InitRequest",
          {{"auth_manager_endpoint", FieldType::Text, true},
           {"end_name", FieldType::Text, false},
           {"protection_code", FieldType::Text, false}}};
}

RecordSpec init_with_cert_request_spec() {
  return {"struct InitWithCertRequest",
          {{"auth_manager_endpoint", FieldType::Text, true},
           {"end_name", FieldType::Text, false},
           {"accepted_server_cert_pem", FieldType::Text, true},
           {"protection_code", FieldType::Text, false}}};
}

// Each value is an argument of its own, so blanks or quotes in a name need no escaping. A call
// with endpoint E and name N gives: init, --auth-manager-endpoint, E, --end-name, N. Empty
// optional values leave out their option too.
std::vector<std::string> init_arguments(const InitCall& call) {
  std::vector<std::string> args = {"init", "--auth-manager-endpoint", call.auth_manager_endpoint};
  if (call.accepted_server_cert_pem) {
    args.push_back("--accept-server-cert");
    args.push_back(*call.accepted_server_cert_pem);
  }
  if (!call.end_name.empty()) {
    args.push_back("--end-name");
    args.push_back(call.end_name);
  }
  if (!call.protection_code.empty()) args.push_back("--protection-code-stdin");
  return args;
}

// Returns the 400 reply to send, or nothing when the values may go to the agent. A value beginning
// with "--", such as an end_name of "--accept-server-cert", could be taken for an option instead
// of a value.
std::optional<ApiReply> check_init_values(const InitCall& call) {
  auto option_like = [](std::string_view value) { return value.starts_with("--"); };
  if (option_like(call.auth_manager_endpoint))
    return error_reply(400, "auth_manager_endpoint must not begin with \"--\"");
  if (option_like(call.end_name)) return error_reply(400, "end_name must not begin with \"--\"");
  // A PEM text begins with its "-----BEGIN" line, which no option of the agent matches.
  if (call.accepted_server_cert_pem && option_like(*call.accepted_server_cert_pem) &&
      !call.accepted_server_cert_pem->starts_with("-----BEGIN"))
    return error_reply(400, "accepted_server_cert_pem must be a PEM text");
  // The code is sent as one line, so a line break inside it would end it early.
  if (call.protection_code.find_first_of("\r\n") != std::string::npos)
    return error_reply(400, "protection_code must be a single line");
  return std::nullopt;
}

// Exit code 2 with the marker asks for approval, 0 is success and anything else is a 500. The exit
// code counts only when no signal ended the agent.
ApiReply init_outcome_reply(const ProcessOutput& output, bool approval_allowed) {
  std::string out = shown_output(output.standard_output, output.standard_output_cut);
  std::string err = shown_output(output.standard_error, output.standard_error_cut);
  bool exited = output.signal == 0;
  // When the beginning of the output was cut, the note from shown_output() stands first, so the
  // marker no longer matches and the reply is an error.
  if (approval_allowed && exited && output.exit_code == 2 && out.starts_with(kApprovalMarker)) {
    // If the text after the marker is not valid JSON, control falls through to the error reply
    // below.
    if (auto info = parse_strict_json(trim_space(std::string_view(out).substr(kApprovalMarker.size())))) {
      nlohmann::ordered_json reply;
      reply["cert_approval_required"] = true;
      reply["cert_info"] = *info;  // nlohmann::json keeps object keys sorted at every level
      return json_reply(200, reply);
    }
  }
  if (exited && output.exit_code == 0) return success_reply("Registration successful");
  // Standard error is preferred as the reason; standard output serves when it is empty.
  return error_reply(500, err.empty() ? out : err);
}

ApiReply init_end(const ApiRequest& request, const ApiContext& context) {
  InitCall call = call_from(request.body, false);
  // The spec demands only that the field is present, so an empty text gets this far and is refused
  // here.
  if (call.auth_manager_endpoint.empty()) return error_reply(400, "auth_manager_endpoint is required");
  return run_init(call, context, true, request.cancelled);
}

ApiReply init_end_with_cert(const ApiRequest& request, const ApiContext& context) {
  return run_init(call_from(request.body, true), context, false, request.cancelled);
}

// Looks for the agent beside the running program and returns an empty path when it is not there,
// the value that run_init() answers with a "not found" error.
std::filesystem::path find_end_binary(const std::filesystem::path& own_executable) {
  if (own_executable.empty() || !own_executable.has_parent_path()) return {};
  std::filesystem::path candidate = own_executable.parent_path() / shared::kAgentProgramName;
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // missing.
  if (!std::filesystem::exists(candidate, error)) return {};
  return candidate;
}

}  // namespace bm::utility

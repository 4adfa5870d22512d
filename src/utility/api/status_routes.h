#pragma once
// The read-only information routes: the agent's live status, what the registration
// store holds, and the utility's version.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utility/api/api_routes.h"

namespace bm::utility {

// GET /api/status: the status document as the agent wrote it, or {"error": ...}; read
// without blocking the executor, and given up when the requester leaves.
void get_status(const ApiRequest& request, const ApiContext& context, const asio::any_io_executor& executor,
                ReplySink reply);
// GET /api/registration: RegistrationInfo.
ApiReply get_registration(const ApiRequest& request, const ApiContext& context);
// GET /api/version: VersionInfo.
ApiReply version_info(const ApiRequest& request, const ApiContext& context);

// notBefore and notAfter of the certificate in the PEM text, in RFC 2822 form (UTC);
// each absent when the text does not decode, parse, or the time cannot be written so.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_cert_validity(std::string_view pem);

}  // namespace bm::utility

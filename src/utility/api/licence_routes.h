#pragma once
// The licence agreement: its text, and the consent marker in the home directory.
#include <string_view>

#include "utility/api/api_routes.h"

namespace bm::utility {

// GET /api/eula: {"accepted": marker exists, "text": the agreement}.
ApiReply get_eula(const ApiRequest& request, const ApiContext& context);
// POST /api/eula/accept: writes the marker with the time of acceptance.
ApiReply accept_eula(const ApiRequest& request, const ApiContext& context);

// English first, then Japanese, with a note near the top that the Japanese follows.
std::string_view eula_text();

}  // namespace bm::utility

#pragma once
// The user manual and the server's own end: POST /api/manual and POST /api/shutdown.
#include <filesystem>
#include <optional>

#include "utility/api/api_routes.h"

namespace bm::utility {

inline constexpr const char* kManualFileName = "user_manual.html";

// The manual installed with the programs: in the bundle's Resources directory (the
// parent of the executable's directory), else beside the executable. Nothing relative
// to the working directory is ever tried.
std::optional<std::filesystem::path> find_manual_path(const std::filesystem::path& executable);

// 200 "User manual opened"; 500 with the reason when the opener failed; 404 when no
// manual is installed.
ApiReply open_manual(const ApiRequest& request, const ApiContext& context);
// 200 "Shutting down", then the process ends with code 0 about 100 ms later.
ApiReply shutdown(const ApiRequest& request, const ApiContext& context);

}  // namespace bm::utility

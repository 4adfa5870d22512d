#pragma once
// The web UI quits by navigating its window to the quit path.
#include <string_view>

namespace bm::utility::gui {

inline constexpr std::string_view kQuitPath = "/app-exit";

// The path of a URL: after the scheme and the authority, before the query or fragment.
std::string_view url_path(std::string_view url);

// True when the URL's path is exactly the quit path, whatever its host, query or fragment.
bool is_quit_url(std::string_view url);

}  // namespace bm::utility::gui

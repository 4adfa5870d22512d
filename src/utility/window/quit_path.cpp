/*
 * Finds the path by cutting pieces off a view of the URL, without copying or decoding, and
 * compares it with the quit path.
 */
#include "utility/window/quit_path.h"

namespace bm::utility::gui {

std::string_view url_path(std::string_view url) {
  const auto scheme_end = url.find_first_of(":/?#");
  // A colon ends a scheme only when it comes before any slash, query or fragment, so "/a:b" stays
  // whole.
  if (scheme_end != std::string_view::npos && url[scheme_end] == ':') url.remove_prefix(scheme_end + 1);
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    const auto authority_end = url.find_first_of("/?#");
    url.remove_prefix(authority_end == std::string_view::npos ? url.size() : authority_end);
  }
  return url.substr(0, url.find_first_of("?#"));
}

bool is_quit_url(std::string_view url) { return url_path(url) == kQuitPath; }

}  // namespace bm::utility::gui

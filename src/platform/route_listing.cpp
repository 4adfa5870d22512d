/*
 * Searches a route listing, word by word in each line, for the first route that leads elsewhere
 * than lo.
 */
#include "platform/route_listing.h"

#include <sstream>

namespace bm::platform {

std::optional<std::string> route_not_to_loopback(std::string_view listing) {
  std::istringstream lines{std::string(listing)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word, device;
    bool any = false;
    while (words >> word) {
      any = true;
      if (word == "dev") words >> device;
    }
    // Without a dev word the device stays empty, which differs from lo, so such a route is
    // returned; blank lines are skipped.
    if (!any || device == "lo") continue;
    auto first = line.find_first_not_of(" \t");
    auto last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
  }
  return std::nullopt;
}

}  // namespace bm::platform

/*
 * Checks is_quit_url against a table of URLs: the answer depends on the path alone, which must
 * equal /app-exit exactly.
 */
#include "utility/window/quit_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::utility::gui {
namespace {

TEST(QuitPath, only_the_exact_path_quits_whatever_the_rest_of_the_url) {
  struct Case {
    std::string url;
    bool quits;
  };
  // Scheme, user, host, port, query and fragment don't count. "/app-exit?lang=ja#top" has the path
  // /app-exit and quits, while "/?next=/app-exit" has the path / and does not.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:50123/app-exit", true},
      {"http://127.0.0.1:50123/app-exit?lang=ja#top", true},
      {"http://localhost/app-exit#", true},
      {"https://example.org:8443/app-exit", true},
      {"http://user@127.0.0.1:1/app-exit?x=/y", true},
      {"http://127.0.0.1:50123/app-exit/", false},
      {"http://127.0.0.1:50123/app-exit.html", false},
      {"http://127.0.0.1:50123/app-exitx", false},
      {"http://127.0.0.1:50123/x/app-exit", false},
      {"http://127.0.0.1:50123/?next=/app-exit", false},
      {"http://127.0.0.1:50123/#/app-exit", false},
      {"http://app-exit/", false},
      {"http://127.0.0.1:50123", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_quit_url(c.url), c.quits) << c.url;
}

}  // namespace
}  // namespace bm::utility::gui

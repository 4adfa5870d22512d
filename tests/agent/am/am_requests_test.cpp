/*
 * Checks the HTTP requests built for the Authorization Manager without sending any of them. Each
 * builder takes an endpoint, and some also an end's UUID or a name and code, and returns a value
 * whose http member is compared with literal text. The tests therefore pin the exact URL, body and
 * header list, and a change in slashes, query order or escaping shows up here.
 */
#include "agent/am/am_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::agent {
namespace {

TEST(AmRequests, url_forms_of_the_request_table) {
  struct Case {
    std::string endpoint;
    std::string token, edges, authorizations, check, renewal, registration;
  };
  // Both list requests carry this same query, in this parameter order.
  const std::string q = "?revoked=false&valid=true";
  for (const auto& c : std::vector<Case>{
           {"https://am.example", "https://am.example/auth/token", "https://am.example/api/edge" + q,
            "https://am.example/api/channel-authorization" + q, "https://am.example/api/registration/end/U",
            "https://am.example/api/registration/end/U", "https://am.example/api/registration/end"},
           {"https://am.example/", "https://am.example/auth/token", "https://am.example//api/edge" + q,
            "https://am.example//api/channel-authorization" + q, "https://am.example/api/registration/end/U",
            "https://am.example/api/registration/end/U", "https://am.example//api/registration/end"},
           {"https://am.example/base//", "https://am.example/base/auth/token",
            "https://am.example/base///api/edge" + q, "https://am.example/base///api/channel-authorization" + q,
            "https://am.example/base/api/registration/end/U", "https://am.example/base/api/registration/end/U",
            "https://am.example/base///api/registration/end"},
       }) {
    EXPECT_EQ(token_request(c.endpoint).http.url, c.token);
    EXPECT_EQ(edges_request(c.endpoint).http.url, c.edges);
    EXPECT_EQ(channel_authorizations_request(c.endpoint).http.url, c.authorizations);
    EXPECT_EQ(registration_check_request(c.endpoint, "U").http.url, c.check);
    EXPECT_EQ(renewal_request(c.endpoint, "U").http.url, c.renewal);
    EXPECT_EQ(registration_request(c.endpoint, "n", "").http.url, c.registration);
  }
}

// The name fills both end_dn and end_name, and an empty one becomes "End". Quotes are escaped, and
// a byte that is not UTF-8 turns into U+FFFD (ef bf bd), so an odd name does not make building the
// request fail.
TEST(AmRequests, registration_body_and_headers) {
  struct Case {
    std::string name, code, body;
    bool code_header;
  };
  for (const auto& c : std::vector<Case>{
           {"laptop", "", R"({"end_dn":"laptop","end_name":"laptop","description":""})", false},
           {"", "1234", R"({"end_dn":"End","end_name":"End","description":""})", true},
           {"say \"hi\"", "", R"({"end_dn":"say \"hi\"","end_name":"say \"hi\"","description":""})", false},
           {"bad \xff byte", "", "{\"end_dn\":\"bad \xef\xbf\xbd byte\",\"end_name\":\"bad \xef\xbf\xbd byte\","
                                 "\"description\":\"\"}",
            false},
       }) {
    HttpRequest http = registration_request("https://a", c.name, c.code).http;
    EXPECT_EQ(http.method, "POST");
    EXPECT_EQ(http.body, c.body) << c.name;
    // The whole header list is compared, so order counts and an unexpected header fails the test.
    // An empty code must leave the protection header out, not send it empty.
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (c.code_header) headers.emplace_back("X-Protection-Code", c.code);
    EXPECT_EQ(http.headers, headers) << c.name;
  }
}

}  // namespace
}  // namespace bm::agent

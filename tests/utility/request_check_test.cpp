// The pure pieces under the server: request check, path normalisation, query reading,
// token handling and the asset table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_dir.h"
#include "utility/api/asset_table.h"
#include "utility/api/query_reader.h"
#include "utility/api/request_check.h"
#include "utility/api/request_path.h"
#include "utility/api/session_token.h"

namespace bm::test {
namespace {

using utility::normalise_request_target;

TEST(RequestPath, one_form_for_every_spelling) {
  struct Case {
    std::string target, path, query;
  };
  // Escapes are decoded before the path is split, so "%2f" acts as a separator and "%61pi" is
  // "api". Repeated slashes collapse, ".." stops at the root, and a trailing slash survives. An
  // invalid escape such as "%zz" stays as written, and "+" is not turned into a space. "%5C"
  // becomes a backslash and remains one; the asset lookup is what treats it as a slash.
  const std::vector<Case> cases = {
      {"/", "/", ""},
      {"/api/status?x=1", "/api/status", "x=1"},
      {"/%61pi/status", "/api/status", ""},
      {"//api//status", "/api/status", ""},
      {"/api/../api/status", "/api/status", ""},
      {"/../../api/status", "/api/status", ""},
      {"/api/./status/", "/api/status/", ""},
      {"/api%2fstatus", "/api/status", ""},
      {"/public%5Cend_banner.png", "/public\\end_banner.png", ""},
      {"/a%zz", "/a%zz", ""},
      {"/a+b?q=a+b", "/a+b", "q=a+b"},
      {"/api", "/api", ""},
  };
  for (const auto& c : cases) {
    auto target = normalise_request_target(c.target);
    EXPECT_EQ(target.path, c.path) << c.target;
    EXPECT_EQ(target.query, c.query) << c.target;
    // A target that starts with "/" leaves the authority unset, which is different from the empty
    // authority another scheme gives.
    EXPECT_FALSE(target.authority) << c.target;
  }
}

TEST(RequestPath, absolute_form_gives_its_authority_and_path) {
  struct Case {
    std::string target, authority, path, query;
  };
  // The scheme matches in any letter case, and a missing path becomes "/". User information stays
  // in the authority, so that the request check can refuse it. An https target yields an authority
  // that is set but empty, which that check answers with 400.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9091/api/status?x=1", "127.0.0.1:9091", "/api/status", "x=1"},
      {"HTTP://localhost", "localhost", "/", ""},
      {"http://evil.example?x", "evil.example", "/", "x"},
      {"http://a@127.0.0.1/", "a@127.0.0.1", "/", ""},
      {"https://127.0.0.1/", "", "/", ""},
  };
  for (const auto& c : cases) {
    auto target = normalise_request_target(c.target);
    ASSERT_TRUE(target.authority) << c.target;
    EXPECT_EQ(*target.authority, c.authority) << c.target;
    EXPECT_EQ(target.path, c.path) << c.target;
    EXPECT_EQ(target.query, c.query) << c.target;
  }
}

TEST(RequestCheck, refuses_a_host_named_twice_or_with_user_information) {
  struct Case {
    std::string name, host;
    std::size_t host_headers;
    std::optional<std::string> authority;
    int want;
  };
  // Two statuses are told apart: 400 for a repeated Host header, user information or an authority
  // that isn't loopback, and 403 for a plain foreign host. In the last row the loopback authority
  // doesn't make up for the foreign Host.
  const std::vector<Case> cases = {
      {"one loopback host", "127.0.0.1:9091", 1, std::nullopt, 0},
      {"user information", "127.0.0.1:9091@evil.example", 1, std::nullopt, 400},
      {"two Host headers", "127.0.0.1", 2, std::nullopt, 400},
      {"loopback authority", "127.0.0.1", 1, "localhost:9091", 0},
      {"foreign authority", "127.0.0.1", 1, "evil.example", 400},
      {"authority with user information", "127.0.0.1", 1, "x@127.0.0.1", 400},
      {"empty authority (another scheme)", "127.0.0.1", 1, "", 400},
      {"foreign host, loopback authority", "evil.example", 1, "127.0.0.1", 403},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> authority;
    if (c.authority) authority = *c.authority;
    // The path "/" needs no cookie, so the token "t" and the empty cookie list play no part and
    // only the host rules decide.
    auto refusal = utility::check_request({c.host, std::nullopt, "/", {}, c.host_headers, authority}, "t");
    // No refusal counts as 0, which lets one integer column describe both passing and refused
    // requests.
    EXPECT_EQ(refusal ? refusal->status : 0, c.want) << c.name;
  }
}

TEST(RequestCheck, decides_in_order_host_origin_cookie) {
  const std::string token(64, 'f');
  const std::string cookie = "brindlemoors_end_utility_token=" + token;
  struct Case {
    std::string name;
    std::optional<std::string> host, origin;
    std::string path;
    std::vector<std::string> cookies;
    int want;  // 0: passes
  };
  // Only paths below "/api/" need the cookie, so "/api" and "/apix" pass without one. The first
  // cookie with the right name decides: a bad value ahead of the correct one gives 401, while an
  // unrelated cookie before it does no harm. An origin has to match the host including its port,
  // and control bytes in either lead to 403.
  const std::vector<Case> cases = {
      {"loopback", "127.0.0.1:9091", std::nullopt, "/", {}, 0},
      {"control byte in host", std::string("127.0.0.1\x01"), std::nullopt, "/", {}, 403},
      {"tab allowed in host bytes", "localhost\t:1", std::nullopt, "/", {}, 403},
      {"origin with tab byte", "127.0.0.1:1", std::string("http://127.0.0.1:1\x7f"), "/", {}, 403},
      {"origin must repeat the port", "127.0.0.1:1", "http://127.0.0.1", "/", {}, 403},
      {"/api passes without cookie", "127.0.0.1", std::nullopt, "/api", {}, 0},
      {"/apix passes without cookie", "127.0.0.1", std::nullopt, "/apix", {}, 0},
      {"first cookie wins", "127.0.0.1", std::nullopt, "/api/x", {"brindlemoors_end_utility_token=bad", cookie}, 401},
      {"cookie in a later header", "127.0.0.1", std::nullopt, "/api/x", {"a=1", cookie}, 0},
      {"similar cookie name", "127.0.0.1", std::nullopt, "/api/x", {"xbrindlemoors_end_utility_token=" + token}, 401},
  };
  for (const auto& c : cases) {
    // These views point into the strings of the current case, which outlive the call.
    std::vector<std::string_view> cookies(c.cookies.begin(), c.cookies.end());
    std::optional<std::string_view> host, origin;
    if (c.host) host = *c.host;
    if (c.origin) origin = *c.origin;
    auto refusal = utility::check_request({host, origin, c.path, cookies}, token);
    EXPECT_EQ(refusal ? refusal->status : 0, c.want) << c.name;
  }
}

TEST(QueryReader, known_fields_once_each) {
  // The flag beside a name says whether the field is required. The repeated "other" is not an
  // error because it isn't a listed field, whereas repeating "nonce" is. Both "%20" and "+" are
  // read as a space here, unlike in the path.
  auto values = utility::read_query("nonce=a%20b+c&other=1&other=2", {{"nonce", true}});
  ASSERT_TRUE(values);
  EXPECT_EQ(values->at("nonce"), "a b c");
  EXPECT_EQ(utility::read_query("nonce=1&nonce=2", {{"nonce", true}}).error().message, "duplicate field `nonce`");
  EXPECT_EQ(utility::read_query("x=1", {{"nonce", true}}).error().message, "missing field `nonce`");
  // An optional field that is absent is left out of the result; on the next line a name without
  // "=" is present with an empty value.
  EXPECT_TRUE(utility::read_query("", {{"token", false}})->empty());
  EXPECT_EQ(utility::read_query("token", {{"token", false}})->at("token"), "");
}

TEST(SessionToken, token_file_is_read_trimmed_and_removed) {
  struct Case {
    std::string name, content;
    std::optional<std::string> token;
  };
  const std::string hex64(64, '9');
  // Surrounding blanks and line ends are removed, and 32 bytes are then enough while 31 are not.
  // The content needn't be hexadecimal, as the row of "!" shows.
  const std::vector<Case> cases = {
      {"with newline", hex64 + "\n", hex64},
      {"surrounded by blanks", "  " + hex64 + " \r\n", hex64},
      {"any 32 bytes", std::string(32, '!'), std::string(32, '!')},
      {"31 bytes", std::string(31, 'a'), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir.write("t", c.content);
    auto loaded = utility::load_auth_token(file);
    // The file is gone even when its content was refused, so a token file can be read only once.
    EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
    if (c.token) {
      ASSERT_TRUE(loaded) << c.name;
      EXPECT_EQ(loaded->token, *c.token);
      // Tells a token taken from a file from one the program made itself.
      EXPECT_FALSE(loaded->generated);
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().message, "Token file '" + file.string() + "' does not contain a valid token");
    }
  }
}

TEST(SessionToken, written_token_file_is_private_and_new) {
  TempDir dir;
  std::string token = utility::generate_session_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, utility::generate_session_token());
  auto path = utility::write_token_file(token, dir.path());
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->filename().string().starts_with("brindlemoors-end-utility-"));
  // The fixed parts are 25 and 6 characters long, so with 64 in between the name has 95.
  EXPECT_EQ(path->filename().string().size(), std::string("brindlemoors-end-utility-.token").size() + 64);
  EXPECT_EQ(TempDir::read(*path), token);
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Loading removes the file, so this has to come after the content and the mode have been read.
  // It also shows that a written file passes the loader's own checks.
  auto loaded = utility::load_auth_token(*path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, token);
}

TEST(SessionToken, secrets_compare_by_length_and_every_byte) {
  EXPECT_TRUE(utility::same_secret("abc", "abc"));
  EXPECT_FALSE(utility::same_secret("abc", "abd"));
  // A secret that is only the beginning of the other must not match, even though all the bytes
  // they share are equal.
  EXPECT_FALSE(utility::same_secret("abc", "ab"));
  EXPECT_FALSE(utility::same_secret("", "a"));
}

TEST(AssetTable, exact_names_after_backslashes) {
  // The rows stand in ascending name order, the same order the embedded table is checked for
  // below; keep it when adding one.
  static constexpr utility::FrontendAsset table[] = {
      {"index.html", 1, 1, {}, "page"},
      {"public/end_banner.png", 1, 1, {}, "png"},
      {"styles-0123456789abcdef.css", 1, 1, {}, "css"},
  };
  struct Case {
    std::string path;
    std::string contents;  // empty: not found
  };
  // Only backslashes are converted before the comparison. Letter case has to match, a leading
  // slash is not removed, and ".." is not resolved, so callers must pass a name that is already in
  // its final form.
  for (const auto& c : std::vector<Case>{{"index.html", "page"},
                                         {"public/end_banner.png", "png"},
                                         {"public\\end_banner.png", "png"},
                                         {"PUBLIC/end_banner.png", ""},
                                         {"/index.html", ""},
                                         {"a/../index.html", ""},
                                         {"zzz", ""},
                                         {"", ""}}) {
    const utility::FrontendAsset* found = utility::find_asset(table, c.path);
    // An empty string can stand for "not found" because no row of the table has empty contents.
    EXPECT_EQ(found ? std::string(found->contents) : std::string(), c.contents) << c.path;
  }
}

TEST(AssetTable, content_types_by_extension) {
  struct Case {
    std::string name, type;
  };
  // The extension is compared without regard to letter case, so "a.CSS" is a style sheet. It is
  // taken from the last path segment only: the dot in "dir.d/file" doesn't count. A missing or
  // unknown extension gives the general binary type.
  for (const auto& c : std::vector<Case>{{"index.html", "text/html"},
                                         {"VerAD-0123456789abcdef.js", "text/javascript"},
                                         {"VerAD-0123456789abcdef_bg.wasm", "application/wasm"},
                                         {"a.CSS", "text/css"},
                                         {"public/x.png", "image/png"},
                                         {"README", "application/octet-stream"},
                                         {"dir.d/file", "application/octet-stream"},
                                         {"x.bin", "application/octet-stream"}})
    EXPECT_EQ(utility::content_type_for(c.name), c.type) << c.name;
}

TEST(AssetTable, embedded_table_is_sorted_and_has_the_start_page) {
  auto entries = utility::FrontendAssets::entries();
  ASSERT_FALSE(entries.empty());
  // Strictly less also rules out two entries with the same name.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].name, entries[i].name);
  const utility::FrontendAsset* page = utility::FrontendAssets::get("index.html");
  // Stops the test here if the page is missing, since the next lines dereference the pointer.
  ASSERT_NE(page, nullptr);
  EXPECT_NE(page->contents.find("<html"), std::string_view::npos);
  EXPECT_TRUE(page->modified.has_value());
}

}  // namespace
}  // namespace bm::test

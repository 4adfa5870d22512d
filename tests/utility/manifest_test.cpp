/*
 * Checks how an update is chosen from a manifest and which installer URLs are accepted. Small
 * helpers build the JSON from the inside out: a package goes into a platform map, that into a
 * release, and that into a manifest. The main table passes each text to select_update with the
 * current version 1.2.2 and compares the latest version, whether an update is offered, or the
 * start of the error. The other tests cover the copied fields, a current version that cannot be
 * read, and the URL check alone.
 */
#include "utility/updater/manifest.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace bm::utility {
namespace {

// The default package URL is on this host, and the tests pass the same host as the allowed one.
// The two must stay equal, or the cases that expect an offer would fail.
constexpr const char* kHost = "updates.example.test";
// 64 hexadecimal digits, the length of a SHA-256 digest. The cases for wrong lengths cut or extend
// this text by one digit.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Doubled braces are how fmt writes a literal brace. The size is passed as text and inserted
// without quotes, so a case can use any number.
std::string package(const std::string& url = "https://updates.example.test/p/End-1.3.0.pkg",
                    const std::string& sha256 = kDigest, const std::string& size = "1000") {
  return fmt::format(R"({{"url":"{}","sha256":"{}","size":{}}})", url, sha256, size);
}

// The format is inserted as bare text as well, which lets cases send -1 or a number too large for
// 32 bits.
std::string manifest_with(const std::string& release, const std::string& format = "1") {
  return fmt::format(R"({{"format":{},"released_at":null,"products":{{"end":{}}}}})", format, release);
}

// The extra text lands right after the packages, inside the release object, so it must begin with
// a comma.
std::string release(const std::string& version, const std::string& packages, const std::string& extra = "") {
  return fmt::format(R"({{"version":"{}","packages":{}{}}})", version, packages, extra);
}

std::string macos(const std::string& p) { return fmt::format(R"({{"macos":{}}})", p); }

struct Want {
  // No value means that the manifest has no entry for this product, which is not an error.
  std::optional<std::string> latest;
  bool offered = false;
  std::string error;  // when not empty, the failure text (prefix)
};

void expect(const std::string& body, const Want& want, const std::string& name) {
  auto got = select_update(body, "1.2.2", "macos", kHost);
  // In an error case the result holds no value, so the helper returns before the checks that read
  // it. Its ASSERTs leave just this helper, and the remaining cases still run.
  if (!want.error.empty()) {
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().message.starts_with(want.error)) << name << ": " << got.error().message;
    return;
  }
  ASSERT_TRUE(got) << name << ": " << got.error().message;
  EXPECT_EQ(got->latest_version, want.latest) << name;
  EXPECT_EQ(got->update.has_value(), want.offered) << name;
}

// Versions are compared part by part, so 1.3.0 is newer than 1.2.2 although its last part is
// smaller. A release without a package for the platform still reports its version but makes no
// offer. The package is checked only when the release is newer: the 1.0.0 case has a bad URL,
// digest and size and still gives no error.
TEST(SelectUpdate, decides_by_format_product_version_and_platform) {
  struct Case {
    std::string name;
    std::string body;
    // A list such as {"1.2.3", true} fills latest and offered and leaves the error empty, which
    // means that success is expected.
    Want want;
  };
  // Sizes from 1 to 1073741824 bytes are accepted, with both ends and their neighbours tested. A
  // repeated known field is an error and a repeated unknown one is not. A repeated product takes
  // the last entry: 1.2.0 wins and nothing is offered, and the first entry's repeated version goes
  // unreported. Arrays are read by position, so the manifest is format, release time and products.
  // The format 4294967297 is 2^32 + 1, which would become the supported 1 if it were cut to 32
  // bits.
  const Case cases[] = {
      {"newer patch", manifest_with(release("1.2.3", macos(package()))), {"1.2.3", true}},
      {"newer minor, smaller patch", manifest_with(release("1.3.0", macos(package()))), {"1.3.0", true}},
      {"equal", manifest_with(release("1.2.2", macos(package()))), {"1.2.2", false}},
      {"older", manifest_with(release("1.1.9", macos(package()))), {"1.1.9", false}},
      {"surrounding spaces kept", manifest_with(release(" 1.3.0 ", macos(package()))), {" 1.3.0 ", true}},
      {"format 2", manifest_with(release("1.3.0", macos(package())), "2"), {{}, false, "unsupported manifest format 2"}},
      {"no product", R"({"format":1,"products":{"other":)" + release("9.0.0", macos(package())) + "}}",
       {std::nullopt, false}},
      {"no platform", manifest_with(release("1.3.0", R"({"linux":)" + package() + "}")), {"1.3.0", false}},
      {"four-part version", manifest_with(release("1.3.0.1", macos(package()))),
       {{}, false, "the manifest has an invalid version '1.3.0.1'"}},
      {"http url", manifest_with(release("1.3.0", macos(package("http://updates.example.test/p.pkg")))),
       {{}, false, "the installer URL is not HTTPS"}},
      {"other host", manifest_with(release("1.3.0", macos(package("https://evil.test/p.pkg")))),
       {{}, false, "the installer URL is not on updates.example.test"}},
      {"upper-case digest", manifest_with(release("1.3.0", macos(package(
                                "https://updates.example.test/p.pkg",
                                "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF")))),
       {"1.3.0", true}},
      {"63-digit digest", manifest_with(release("1.3.0", macos(package("https://updates.example.test/p.pkg",
                                                                         std::string(kDigest).substr(1))))),
       {{}, false, "the manifest has an invalid SHA-256"}},
      {"65-digit digest", manifest_with(release("1.3.0", macos(package("https://updates.example.test/p.pkg",
                                                                         std::string(kDigest) + "0")))),
       {{}, false, "the manifest has an invalid SHA-256"}},
      {"non-hex digest", manifest_with(release("1.3.0", macos(package("https://updates.example.test/p.pkg",
                                                                        std::string(63, 'a') + "g")))),
       {{}, false, "the manifest has an invalid SHA-256"}},
      {"size 0", manifest_with(release("1.3.0", macos(package("https://updates.example.test/p.pkg", kDigest, "0")))),
       {{}, false, "the manifest has an invalid installer size"}},
      {"size 1", manifest_with(release("1.3.0", macos(package("https://updates.example.test/p.pkg", kDigest, "1")))),
       {"1.3.0", true}},
      {"size 1 GiB", manifest_with(release("1.3.0", macos(package("https://updates.example.test/p.pkg", kDigest,
                                                                    "1073741824")))),
       {"1.3.0", true}},
      {"size above 1 GiB", manifest_with(release("1.3.0", macos(package("https://updates.example.test/p.pkg", kDigest,
                                                                          "1073741825")))),
       {{}, false, "the manifest has an invalid installer size"}},
      {"bad package of an older release is not looked at",
       manifest_with(release("1.0.0", macos(package("http://x", "zz", "0")))), {"1.0.0", false}},
      {"array form", R"([1, null, {"end": ["1.3.0", {"macos": [")" + std::string("https://updates.example.test/p.pkg") +
                         R"(", ")" + kDigest + R"(", 5]}]}])",
       {"1.3.0", true}},
      {"unlisted keys ignored", R"({"x":[1],"format":1,"products":{"end":{"y":{"a":1,"a":2},"version":"1.3.0",)"
                                R"("packages":{"macos":)" + package() + "}}}}",
       {"1.3.0", true}},
      {"repeated product keeps the last", R"({"format":1,"products":{"end":)" +
                                              release("1.3.0", macos(package()), R"(,"version":"x")") +
                                              R"(,"end":)" + release("1.2.0", macos(package())) + "}}",
       {"1.2.0", false}},
      {"repeated listed key", R"({"format":1,"format":1,"products":{}})",
       {{}, false, "the manifest cannot be parsed: duplicate field `format`"}},
      {"repeated key in a release", manifest_with(release("1.3.0", macos(package()), R"(,"version":"1.3.1")")),
       {{}, false, "the manifest cannot be parsed: duplicate field `version`"}},
      {"missing products", R"({"format":1})", {{}, false, "the manifest cannot be parsed: missing field `products`"}},
      {"missing size", manifest_with(release("1.3.0", R"({"macos":{"url":"https://updates.example.test/p","sha256":"a"}})")),
       {{}, false, "the manifest cannot be parsed: missing field `size`"}},
      {"short array", R"([1])", {{}, false, "the manifest cannot be parsed: invalid length 1, expected struct Manifest"}},
      {"not json", "{", {{}, false, "the manifest cannot be parsed: "}},
      {"negative format", manifest_with(release("1.3.0", macos(package())), "-1"),
       {{}, false, "the manifest cannot be parsed: "}},
      {"format above 32 bits", manifest_with(release("1.3.0", macos(package())), "4294967297"),
       {{}, false, "the manifest cannot be parsed: "}},
  };
  for (const auto& c : cases) expect(c.body, c.want, c.name);
}

TEST(SelectUpdate, copies_the_offer_and_keeps_only_notes_on_the_update_host) {
  // Here the notes are on the update host, so their URL is copied along with the package's URL,
  // size and the security flag.
  auto offered = select_update(manifest_with(release("1.3.0", macos(package()),
                                                     R"(,"notes_url":"https://updates.example.test/n","security":true)")),
                               "1.2.2", "macos", kHost);
  ASSERT_TRUE(offered && offered->update);
  EXPECT_EQ(offered->update->url, "https://updates.example.test/p/End-1.3.0.pkg");
  EXPECT_EQ(offered->update->size, 1000u);
  EXPECT_EQ(offered->update->notes_url, "https://updates.example.test/n");
  EXPECT_TRUE(offered->update->security);

  // Notes on another host are dropped while the offer itself stays, unlike a package URL on
  // another host, which fails the whole call. The security flag is absent here and reads as false.
  auto dropped = select_update(manifest_with(release("1.3.0", macos(package()), R"(,"notes_url":"https://evil.test/n")")),
                               "1.2.2", "macos", kHost);
  ASSERT_TRUE(dropped && dropped->update);
  EXPECT_EQ(dropped->update->notes_url, std::nullopt);
  EXPECT_FALSE(dropped->update->security);
}

// "dev" cannot be compared with 9.0.0. The call still succeeds and reports the latest version, but
// makes no offer.
TEST(SelectUpdate, an_unreadable_current_version_gets_no_offer) {
  auto got = select_update(manifest_with(release("9.0.0", macos(package()))), "dev", "macos", kHost);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->latest_version, "9.0.0");
  EXPECT_FALSE(got->update);
}

// The host is compared as exact text and ends at a slash, a question mark, a hash or the end of
// the URL. A port, a user name, a capital letter or a trailing dot is therefore refused, even
// where it could lead to the same server. A host that merely begins with the right name is refused
// as well. The scheme must be in lower case with nothing before it.
TEST(ValidatePackageUrl, accepts_only_https_on_exactly_the_update_host) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://updates.example.test/p.pkg", nullptr},
      {"https://updates.example.test", nullptr},
      {"https://updates.example.test?x", nullptr},
      {"https://updates.example.test#x", nullptr},
      {"http://updates.example.test/p.pkg", "the installer URL is not HTTPS"},
      {"HTTPS://updates.example.test/p.pkg", "the installer URL is not HTTPS"},
      {" https://updates.example.test/p.pkg", "the installer URL is not HTTPS"},
      {"https://updates.example.test:443/p.pkg", "the installer URL is not on updates.example.test"},
      {"https://Updates.example.test/p.pkg", "the installer URL is not on updates.example.test"},
      {"https://user@updates.example.test/p.pkg", "the installer URL is not on updates.example.test"},
      {"https://updates.example.test./p.pkg", "the installer URL is not on updates.example.test"},
      {"https://updates.example.test.evil.test/p.pkg", "the installer URL is not on updates.example.test"},
      {"https:///p.pkg", "the installer URL is not on updates.example.test"},
  };
  for (const auto& c : cases) {
    auto got = validate_package_url(c.url, kHost);
    // An accepted URL has no message to compare, so the null pointer is tested before the error
    // text is used.
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message, c.error) << c.url;
    }
  }
}

}  // namespace
}  // namespace bm::utility

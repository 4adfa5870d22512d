/*
 * Checks conversion between DER bytes and PEM text, reading private keys from PEM, and printing
 * bytes as colon-separated hex. The PEM tests use made-up bytes in place of a real certificate,
 * since the conversion does not look inside them. The key tests generate real keys and write them
 * in several PEM forms before reading them back.
 */
#include "common/x509.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

namespace bm {
namespace {

// Writes the key in its older type-specific form, SEC1 for EC and PKCS#1 for RSA. The memory
// belongs to the BIO, so it is copied into the string before BIO_free.
std::string traditional_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// Values wrap at 256, as in 37 * 7 = 259, stored as 3; the pattern makes lost or swapped bytes
// visible.
Bytes counting_bytes(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

TEST(Pem, der_to_pem_cuts_base64_into_lines_of_64) {
  struct Case {
    std::size_t bytes;
    std::vector<std::size_t> line_lengths;
  };
  // Base64 turns 3 bytes into 4 characters, padding the last group: 48 bytes fill one line of 64,
  // and 49 need 68 characters, so 4 go to a second line.
  for (const auto& c : std::vector<Case>{{48, {64}}, {49, {64, 4}}, {1, {4}}, {96, {64, 64}}}) {
    std::string pem = der_to_pem(counting_bytes(c.bytes));
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < pem.size();) {
      auto end = pem.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "every line ends in a line feed";
      lines.push_back(pem.substr(at, end - at));
      at = end + 1;
    }
    // The two extra lines are BEGIN and END.
    ASSERT_EQ(lines.size(), c.line_lengths.size() + 2) << c.bytes;
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    for (std::size_t i = 0; i < c.line_lengths.size(); ++i) EXPECT_EQ(lines[i + 1].size(), c.line_lengths[i]) << c.bytes;
    auto back = pem_to_der(pem);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, counting_bytes(c.bytes));
  }
}

TEST(Pem, pem_to_der_reads_crlf_like_lf_and_ignores_the_label) {
  std::string pem = der_to_pem(counting_bytes(70));
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto from_crlf = pem_to_der(crlf);
  ASSERT_TRUE(from_crlf) << from_crlf.error().message;
  EXPECT_EQ(*from_crlf, counting_bytes(70));

  std::string relabelled = "-----BEGIN THING-----\n" + pem.substr(pem.find('\n') + 1);
  relabelled.replace(relabelled.find("END CERTIFICATE"), 15, "END THING");
  EXPECT_EQ(pem_to_der(relabelled).value_or(Bytes{}), counting_bytes(70));
}

TEST(Pem, pem_to_der_refuses_malformed_text) {
  std::string good = der_to_pem(counting_bytes(40));
  std::string damaged = good;
  // The BEGIN line takes 28 characters with its line feed, so index 30 is the third Base64
  // character.
  damaged[30] = '*';
  struct Case {
    std::string name, text;
  };
  for (const auto& c : std::vector<Case>{
           {"empty", ""},
           {"blank", " \n"},
           {"bare base64", good.substr(good.find('\n') + 1, 20)},
           {"text before", "junk\n" + good},
           {"text after", good + "junk\n"},
           {"damaged base64", damaged},
           {"no end line", good.substr(0, good.find("-----END"))},
           {"empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
       }) {
    EXPECT_FALSE(pem_to_der(c.text)) << c.name;
  }
}

TEST(PrivateKey, reads_the_first_pem_item_of_each_supported_form) {
  PkeyPtr ec(EVP_EC_gen("P-256"));
  PkeyPtr rsa(EVP_RSA_gen(2048));
  std::string cert_block = der_to_pem(counting_bytes(30));
  struct Case {
    std::string name, text, error;  // error empty: the key is read
  };
  // The certificate case holds a good key behind the first block and must still fail: the reader
  // judges the first PEM item and does not search on.
  for (const auto& c : std::vector<Case>{
           {"PKCS#8", private_key_pem(*ec), ""},
           {"SEC1 EC", traditional_pem(ec.get()), ""},
           {"PKCS#1 RSA", traditional_pem(rsa.get()), ""},
           {"certificate first", cert_block + private_key_pem(*ec), "Unsupported key type"},
           {"no PEM item", "just text", "No PEM block found"},
           {"empty", "", "No PEM block found"},
       }) {
    auto key = read_pem_private_key(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().message;
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().message, c.error) << c.name;
    }
  }
}

TEST(Fingerprint, colon_hex_in_both_cases) {
  Bytes bytes{0x0a, 0xff, 0x10};
  EXPECT_EQ(colon_hex(bytes, true), "0A:FF:10");
  EXPECT_EQ(colon_hex(bytes, false), "0a:ff:10");
  EXPECT_EQ(colon_hex(sha256(Bytes{}), true).substr(0, 11), "E3:B0:C4:42");
}

}  // namespace
}  // namespace bm

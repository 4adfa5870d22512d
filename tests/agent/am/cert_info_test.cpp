/*
 * Tests how a certificate is turned into a JSON description and then into one line of text.
 * Certificates are issued on the spot from a specification and a fresh key, then parsed from their
 * DER and PEM forms. Names, dates and algorithms are compared with fixed values, while the PEM
 * text and fingerprint change with each key and are checked against the certificate just made.
 */
#include "agent/am/cert_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/x509.h"
#include "dev_pki.h"

namespace bm::agent {
namespace {

using nlohmann::json;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// One certificate in the two forms that parse_cert_info_json takes together.
struct Made {
  Bytes der;
  std::string pem;
};

// Issues the certificate with the given key and derives the PEM from the DER, so the two forms
// cannot disagree.
Made make(dev::CertificateSpec spec, EVP_PKEY& key) {
  auto cert = dev::issue_certificate(spec, key);
  EXPECT_TRUE(cert) << cert.error().message;
  Made made{certificate_der(**cert), {}};
  made.pem = der_to_pem(made.der);
  return made;
}

// The validity dates are fixed so that the expected date strings can be literals. The start has
// single-digit day, month, hour and minute to show zero padding: it must print as "Mon, 05 Jan
// 2026 08:09:10 +0000".
dev::CertificateSpec dated(std::vector<dev::NameEntry> subject) {
  dev::CertificateSpec spec;
  spec.subject = std::move(subject);
  spec.not_before = sys_days{std::chrono::year{2026} / 1 / 5} + 8h + 9min + 10s;
  spec.not_after = sys_days{std::chrono::year{2027} / 2 / 28} + 23h + 59min + 59s;
  return spec;
}

// Every member but pem and sha256_fingerprint, which are checked against the DER.
json without_derived(json info) {
  // The parameter is a copy, so the caller can still check both erased members on its own object.
  info.erase("pem");
  info.erase("sha256_fingerprint");
  return info;
}

// Each case compares the whole remaining object, so an added, missing or renamed member fails as
// well as a wrong value. In these certificates the issuer shows the same name as the subject.
TEST(CertInfo, golden_outputs_for_fixture_certificates) {
  PkeyPtr ec = dev::generate_ec_key();
  struct Case {
    std::string name;
    dev::CertificateSpec spec;
    json want;
  };
  // Without a CN the common name is reported as "(none)", while the issuer still lists the entries
  // there are, in certificate order.
  auto no_cn = dated({{"O", "Brindle Labs"}, {"C", "JP"}});
  auto unlisted = dated({{"CN", "old-digest"}});
  // ECDSA with SHA-224 has no readable name in the output, so its dotted object identifier is
  // expected instead.
  unlisted.digest = EVP_sha224();
  auto sans = dated({{"CN", "many-names"}});
  sans.subject_alt_names =
      "DNS:a.example,DNS:b.example,IP:127.0.0.1,IP:::1,email:ops@example.com,URI:https://example.com/x,"
      "RID:1.2.3.4,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example";
  // The true flag puts OU in the same relative name as the O before it, which the output joins
  // with " + " instead of a comma. An attribute type without a short name keeps its dotted number.
  auto multi = dated({{"C", "JP"}, {"O", "Brindle"}, {"OU", "Lab", true}, {"1.2.3.4.5", "custom"}, {"CN", "multi"}});

  std::vector<Case> cases{
      {"no common name", no_cn,
       json{{"common_name", "(none)"},
            {"hash_algorithm", "ECDSA with SHA-256"},
            {"issuer", "O=Brindle Labs, C=JP"},
            {"san", json::array()},
            {"valid_from", "Mon, 05 Jan 2026 08:09:10 +0000"},
            {"valid_to", "Sun, 28 Feb 2027 23:59:59 +0000"}}},
      {"unlisted algorithm", unlisted,
       json{{"common_name", "old-digest"},
            {"hash_algorithm", "1.2.840.10045.4.3.1"},
            {"issuer", "CN=old-digest"},
            {"san", json::array()},
            {"valid_from", "Mon, 05 Jan 2026 08:09:10 +0000"},
            {"valid_to", "Sun, 28 Feb 2027 23:59:59 +0000"}}},
      {"several name kinds", sans,
       json{{"common_name", "many-names"},
            {"hash_algorithm", "ECDSA with SHA-256"},
            {"issuer", "CN=many-names"},
            {"san", {"DNSName(a.example)", "DNSName(b.example)", "IPAddress(7f:00:00:01)",
                     "IPAddress(00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01)", "RFC822Name(ops@example.com)",
                     "URI(https://example.com/x)", "RegisteredID(1.2.3.4)", "OtherName(1.3.6.1.4.1.311.20.2.3, [...])"}},
            {"valid_from", "Mon, 05 Jan 2026 08:09:10 +0000"},
            {"valid_to", "Sun, 28 Feb 2027 23:59:59 +0000"}}},
      {"multi-valued relative name", multi,
       json{{"common_name", "multi"},
            {"hash_algorithm", "ECDSA with SHA-256"},
            // DER sorts the members of a set, so the shorter OU comes first in the certificate.
            {"issuer", "C=JP, OU=Lab + O=Brindle, 1.2.3.4.5=custom, CN=multi"},
            {"san", json::array()},
            {"valid_from", "Mon, 05 Jan 2026 08:09:10 +0000"},
            {"valid_to", "Sun, 28 Feb 2027 23:59:59 +0000"}}},
  };
  for (const auto& c : cases) {
    Made made = make(c.spec, *ec);
    auto info = parse_cert_info_json(made.der, made.pem);
    ASSERT_TRUE(info) << c.name << ": " << info.error().message;
    EXPECT_EQ(without_derived(*info), c.want) << c.name << "\n" << info->dump(2);
    EXPECT_EQ((*info)["pem"], made.pem) << c.name;
    // The fingerprint is taken over the DER bytes, not over the PEM text.
    EXPECT_EQ((*info)["sha256_fingerprint"], colon_hex(sha256(made.der), true)) << c.name;
  }
}

// The wording depends on the key type: RSA names put the hash first ("SHA-256 with RSA"), ECDSA
// names put it last ("ECDSA with SHA-384"), and Ed25519 stands alone.
TEST(CertInfo, names_the_listed_signature_algorithms) {
  PkeyPtr ec = dev::generate_ec_key();
  PkeyPtr rsa(EVP_RSA_gen(2048));
  // Ed25519 fixes its own hash, so OpenSSL signs with a null digest, which is what this key's case
  // passes.
  PkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  struct Case {
    EVP_PKEY* key;
    const EVP_MD* digest;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{rsa.get(), EVP_sha1(), "SHA-1 with RSA"},
                                         {rsa.get(), EVP_sha256(), "SHA-256 with RSA"},
                                         {rsa.get(), EVP_sha512(), "SHA-512 with RSA"},
                                         {ec.get(), EVP_sha384(), "ECDSA with SHA-384"},
                                         {ed.get(), nullptr, "Ed25519"}}) {
    auto spec = dated({{"CN", "algorithm"}});
    spec.digest = c.digest;
    Made made = make(spec, *c.key);
    auto info = parse_cert_info_json(made.der, made.pem);
    ASSERT_TRUE(info) << c.want;
    EXPECT_EQ((*info)["hash_algorithm"], c.want);
  }
}

TEST(CertInfo, compact_text_keeps_members_in_ascending_order) {
  PkeyPtr ec = dev::generate_ec_key();
  Made made = make(dated({{"CN", "order"}}), *ec);
  auto info = parse_cert_info_json(made.der, made.pem);
  ASSERT_TRUE(info);
  std::string text = cert_info_text(*info);
  std::vector<std::string> keys{"common_name", "hash_algorithm", "issuer", "pem", "san", "sha256_fingerprint",
                                "valid_from", "valid_to"};
  // Each search starts where the previous key was found. A key that comes too early in the text is
  // therefore not found, and the assertion fails.
  std::size_t at = 0;
  for (const auto& key : keys) {
    auto found = text.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  // The PEM member contains line breaks, but JSON writes them as an escaped \n, so no raw newline
  // may appear.
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
}

TEST(CertInfo, refuses_bytes_that_are_not_a_certificate) {
  Bytes junk{0x30, 0x03, 0x02, 0x01, 0x05};
  // The failure must come back in the result; an exception would fail the test.
  EXPECT_FALSE(parse_cert_info_json(junk, ""));
}

}  // namespace
}  // namespace bm::agent

// The PEM readers, the trust-anchor filter and the peer-name checks, as tables.
#include <gtest/gtest.h>

#include "agent/tls/tls_configs.h"
#include "common/pem.h"
#include "common/x509.h"
#include "quic/certificate_facts.h"
#include "support/test_pki.h"

namespace bm::test {
namespace {

const TestCa& ca() {
  static TestCa instance("Table CA");
  return instance;
}

std::string leaf_pem() {
  static std::string pem = ca().issue("leaf", with_dns({"a.example"})).cert_pem;
  return pem;
}

// A CERTIFICATE block whose content is not a certificate.
const std::string kUnusableCertificate = "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n";

TEST(LoadCertificates, reads_certificate_blocks_in_order_and_skips_others) {
  struct Case {
    const char* name;
    std::string pem;
    std::size_t want_count;  // ignored when want_error
    bool want_error;
  };
  std::string key = make_key_pem(KeyKind::Ec, KeyPem::Pkcs8);
  const std::vector<Case> cases = {
      {"empty text", "", 0, false},
      {"text without blocks", "just words\n", 0, false},
      {"one certificate", leaf_pem(), 1, false},
      {"chain of two", leaf_pem() + ca().cert_pem(), 2, false},
      {"key block skipped", key + leaf_pem(), 1, false},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", 0, true},
      {"missing end line", leaf_pem().substr(0, leaf_pem().find("-----END")), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto certificates = load_certificates(c.pem);
    ASSERT_EQ(certificates.has_value(), !c.want_error);
    if (c.want_error) {
      EXPECT_FALSE(certificates.error().message.empty());
    } else {
      EXPECT_EQ(certificates->size(), c.want_count);
    }
  }
  // Order is kept: the leaf first, then the CA.
  auto chain = load_certificates(leaf_pem() + ca().cert_pem());
  ASSERT_TRUE(chain);
  EXPECT_EQ(quic::certificate_dns_names(chain->at(0)), std::vector<std::string>{"a.example"});
  EXPECT_EQ(certificate_pem_text(chain->at(1)), ca().cert_pem());
}

TEST(LoadPrivateKey, reads_only_the_first_block) {
  struct Case {
    const char* name;
    std::string pem;
    std::optional<PrivateKey::Form> want_form;
    std::string want_error;  // exact text; empty means "any reader error"
  };
  std::string pkcs8 = make_key_pem(KeyKind::Ec, KeyPem::Pkcs8);
  std::string sec1 = make_key_pem(KeyKind::Ec, KeyPem::TypeSpecific);
  std::string pkcs1 = make_key_pem(KeyKind::Rsa, KeyPem::TypeSpecific);
  const std::vector<Case> cases = {
      {"PKCS#8", pkcs8, PrivateKey::Form::Pkcs8, ""},
      {"SEC1 EC", sec1, PrivateKey::Form::Sec1Ec, ""},
      {"PKCS#1 RSA", pkcs1, PrivateKey::Form::Pkcs1Rsa, ""},
      {"key after a certificate", leaf_pem() + pkcs8, std::nullopt, "unsupported key type"},
      {"empty text", "", std::nullopt, "no PEM block found"},
      {"text without blocks", "no key here\n", std::nullopt, "no PEM block found"},
      {"malformed block", "-----BEGIN PRIVATE KEY-----\n%%%%\n-----END PRIVATE KEY-----\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = load_private_key(c.pem);
    if (c.want_form) {
      ASSERT_TRUE(key) << key.error().message;
      EXPECT_EQ(key->form, *c.want_form);
      // Written back in its own form, it reads the same.
      auto again = load_private_key(pem_text(*key));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->der, key->der);
    } else {
      ASSERT_FALSE(key);
      if (!c.want_error.empty()) {
        EXPECT_EQ(key.error().message, c.want_error);
      } else {
        EXPECT_NE(key.error().message, "no PEM block found");
        EXPECT_NE(key.error().message, "unsupported key type");
      }
    }
  }
}

TEST(TrustAnchors, keeps_usable_ca_certificates_and_skips_the_others) {
  auto anchors = agent::trust_anchors_from_pem(kUnusableCertificate + ca().cert_pem());
  ASSERT_TRUE(anchors);
  ASSERT_EQ(anchors->size(), 1u);
  EXPECT_EQ(certificate_pem_text(anchors->front()), ca().cert_pem());
  // Nothing usable leaves the client configuration without trust: it is refused.
  auto issued = ca().issue("end", with_dns({"e"}));
  auto config = agent::make_client_custom_tls_client_config({issued.cert_pem, issued.key_pem, kUnusableCertificate});
  EXPECT_FALSE(config);
}

TEST(CertificateDnsNames, lists_only_dns_names_in_order) {
  struct Case {
    const char* name;
    IssueOptions options;
    std::vector<std::string> want;
  };
  IssueOptions mixed = with_dns({"first.example", "Second.Example"});
  mixed.ip_addresses = {"10.1.2.3"};
  mixed.emails = {"someone@example.com"};
  const std::vector<Case> cases = {
      {"dns names in order, other kinds left out", mixed, {"first.example", "Second.Example"}},
      {"no subject alternative names", IssueOptions{}, {}},
  };
  std::vector<Der> certificates;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto der = load_certificates(ca().issue("peer", c.options).cert_pem);
    ASSERT_TRUE(der);
    EXPECT_EQ(quic::certificate_dns_names(der->front()), c.want);
    certificates.push_back(der->front());
  }
  // Read again, each certificate still gives its own names, not those read last.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(quic::certificate_dns_names(certificates[i]), cases[i].want);
  }
  EXPECT_TRUE(quic::certificate_dns_names(Der{0x30, 0x03, 0x02, 0x01, 0x01}).empty());
  EXPECT_TRUE(quic::certificate_dns_names(Der{}).empty());
}

TEST(PeerIsExpectedEnd, matches_exactly) {
  const std::string uuid = "0b7e6c5d-1a2f-4e3d-9c8b-7a6f5e4d3c2b";
  std::string upper = "0B7E6C5D-1A2F-4E3D-9C8B-7A6F5E4D3C2B";
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string expected;
    bool want;
  };
  const std::vector<Case> cases = {
      {"listed", {"other", uuid}, uuid, true},
      {"upper-case name does not match", {upper}, uuid, false},
      {"prefix does not match", {uuid.substr(0, 8)}, uuid, false},
      {"empty list", {}, uuid, false},
      {"empty expected even with an empty name", {""}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::peer_is_expected_end(c.names, c.expected), c.want);
  }
}

}  // namespace
}  // namespace bm::test

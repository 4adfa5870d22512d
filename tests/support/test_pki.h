#pragma once
// A throw-away PKI for tests: a CA that issues leaf certificates with chosen subject
// alternative names. Keys are P-256 unless RSA is asked for.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace bm::test {

enum class KeyKind { Ec, Rsa };
// PKCS#8 ("PRIVATE KEY") or the key type's own form (PKCS#1 RSA / SEC1 EC).
enum class KeyPem { Pkcs8, TypeSpecific };

struct IssuedCertificate {
  std::string cert_pem;
  std::string key_pem;
};

struct IssueOptions {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> emails;
  KeyKind key_kind = KeyKind::Ec;
  KeyPem key_pem = KeyPem::Pkcs8;
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{24 * 3600};
};

inline IssueOptions with_dns(std::vector<std::string> names) {
  IssueOptions options;
  options.dns_names = std::move(names);
  return options;
}

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  IssuedCertificate issue(const std::string& common_name, const IssueOptions& options) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

// The PEM text of a fresh private key, in the form asked for.
std::string make_key_pem(KeyKind kind, KeyPem form);

// Writes text to a fresh file under a test directory; returns the path.
std::string write_temp_file(const std::string& name, const std::string& text);

}  // namespace bm::test

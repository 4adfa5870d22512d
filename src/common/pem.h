#pragma once
// PEM reading (RFC 7468) of certificates and private keys.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace bm {

using Der = std::vector<std::uint8_t>;

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  Der data;
};

// Reads PEM blocks one after another (Base64 only: blocks with headers are refused).
// The one PEM reader of the project.
class PemReader {
 public:
  explicit PemReader(std::string_view text);
  ~PemReader();
  PemReader(const PemReader&) = delete;
  PemReader& operator=(const PemReader&) = delete;

  // The next block; nullopt when no further BEGIN line follows; a damaged block fails
  // with the reader's error text.
  Result<std::optional<PemBlock>> next();
  // The text after the last block read.
  std::string rest();

 private:
  struct Bio;
  std::unique_ptr<Bio> bio_;
};

struct PrivateKey {
  enum class Form { Pkcs1Rsa, Pkcs8, Sec1Ec };
  Form form = Form::Pkcs8;
  Der der;
};

// The key form a block label names ("RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY").
std::optional<PrivateKey::Form> private_key_form(std::string_view label);

// The DER content of every CERTIFICATE block, in order; other blocks are skipped. No
// certificate block gives an empty list; a malformed block fails with the reader's error.
Result<std::vector<Der>> load_certificates(std::string_view pem);

// Reads only the first PEM block: a PKCS#1 RSA, PKCS#8 or SEC1 EC private key.
// Fails with "no PEM block found", "unsupported key type" or the reader's error.
Result<PrivateKey> load_private_key(std::string_view pem);

// The PEM text of a key or certificate, for libraries that take PEM.
std::string pem_text(const PrivateKey& key);
std::string certificate_pem_text(const Der& der);

}  // namespace bm

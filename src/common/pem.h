#pragma once
// PEM reading (RFC 7468) of certificates and private keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace bm {

using Der = std::vector<std::uint8_t>;

struct PrivateKey {
  enum class Form { Pkcs1Rsa, Pkcs8, Sec1Ec };
  Form form = Form::Pkcs8;
  Der der;
};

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

#pragma once
// CertInfo: a server certificate described for the user who is asked to accept it.
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace bm::agent {

// The members common_name, hash_algorithm, issuer, pem, san, sha256_fingerprint,
// valid_from and valid_to of the certificate; `pem` is the text given.
Result<nlohmann::json> parse_cert_info_json(std::span<const std::uint8_t> der, std::string_view pem);

// Compact JSON text with the members in ascending order; bytes of a certificate that
// are not UTF-8 are shown as U+FFFD rather than failing.
std::string cert_info_text(const nlohmann::json& cert_info);

}  // namespace bm::agent

#pragma once
// The bootstrap identity: the client certificate and key an end presents when it
// registers, before it has a certificate of its own. It is provisioned into the home
// directory (never built into the program), and the key must be private to its owner.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bm::agent {

inline constexpr std::string_view kBootstrapCertFile = "bootstrap-cert.pem";
inline constexpr std::string_view kBootstrapKeyFile = "bootstrap-key.pem";
// Each file holds one PEM item or a short chain.
inline constexpr std::size_t kBootstrapFileMaxBytes = 1 << 20;

struct BootstrapIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// Reads both files from `directory`; fails when one is missing, unreadable, not a
// regular file or larger than kBootstrapFileMaxBytes, or when the key file is readable
// or writable by group or others.
Result<BootstrapIdentity> load_bootstrap_identity(const std::filesystem::path& directory = ".");

}  // namespace bm::agent

#pragma once
// The development Authorization Manager's state directory: its PKI (made at first
// start) and the registered ends, edges, channel authorizations and certificate
// lifetime in state.json. Subcommands and the running server change state.json under
// a file lock, each change read-modify-write.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/x509.h"

namespace bm::dev {

struct EndRecord {
  std::string uuid;
  std::string name;
  std::string dn;
};

struct EdgeRecord {
  std::string uuid;
  std::string name;
  std::string address_or_hostname;
  long long port = 0;
};

struct AuthorizationRecord {
  std::string uuid;
  std::string client;    // initiator end UUID
  std::string resource;  // responder end UUID
  long long protocol = 6;
  std::optional<long long> destination_port;
  std::optional<std::string> channel_name;
};

struct AmState {
  std::vector<EndRecord> ends;
  std::vector<EdgeRecord> edges;
  std::vector<AuthorizationRecord> channel_authorizations;
  long long cert_lifetime_seconds = 365LL * 24 * 3600;

  const EndRecord* find_end(const std::string& uuid) const;
};

// The text of a state.json; `origin` names it in the error of a damaged text.
Result<AmState> parse_state(const std::string& text, const std::string& origin);

struct KeyPair {
  X509Ptr cert;
  PkeyPtr key;
};

class StateDirectory {
 public:
  explicit StateDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Creates the directory, the CA, the server certificates (CA-issued for localhost
  // and 127.0.0.1, and a self-signed one for another name), the bootstrap identity and
  // an empty state, each only when missing. `server_addresses` are further IP addresses
  // the CA-issued server certificate names, for a server reached over a network link.
  Result<void> ensure_initialised(const std::vector<std::string>& server_addresses = {}) const;

  Result<AmState> load() const;
  // Reads, changes and writes state.json while holding the lock.
  Result<void> update(const std::function<Result<void>(AmState&)>& change) const;

  Result<KeyPair> load_pair(const std::string& name) const;  // "<name>-cert.pem", "<name>-key.pem"
  // A certificate from the CA for `uuid` as DNS name, for TLS client and server use.
  Result<KeyPair> issue_identity(const std::string& uuid, long long lifetime_seconds) const;

  // A new CA certificate put before the bundle every reply carries as ca_certificates;
  // the issuing CA stays, so certificates issued before keep working.
  Result<void> rotate_ca() const;

  std::filesystem::path path(const std::string& file) const { return dir_ / file; }

 private:
  Result<void> make_pair_if_missing(const std::string& name,
                                    const std::function<Result<KeyPair>()>& make) const;
  std::filesystem::path dir_;
};

// File names inside the state directory.
inline constexpr const char* kCaPair = "ca";
inline constexpr const char* kServerPair = "server";
inline constexpr const char* kSelfSignedServerPair = "server-self-signed";
inline constexpr const char* kBootstrapPair = "bootstrap";
inline constexpr const char* kStateFile = "state.json";
inline constexpr const char* kRequestLog = "requests.log";
inline constexpr const char* kRotatedCaFile = "rotated-ca-certs.pem";

// The common name of the identity ends present at registration.
inline constexpr const char* kBootstrapCommonName = "brindlemoors-end-g1";
// The only name in the self-signed server certificate: neither localhost nor an address.
inline constexpr const char* kSelfSignedServerName = "dev-auth-manager.invalid";

Result<std::string> read_text_file(const std::filesystem::path& path);
// Written to a temporary file and renamed into place, with the given mode.
Result<void> write_text_file(const std::filesystem::path& path, const std::string& text, unsigned mode = 0600);

}  // namespace bm::dev

#pragma once
// Server-certificate verifiers that replace the chain check of a TLS client: one pins
// the certificate the user accepted, the other accepts any certificate so that it can
// be shown to the user. OpenSSL still checks the handshake signature with the
// presented certificate's key, so the certificate always belongs to the peer.
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "common/error.h"
#include "common/x509.h"

namespace bm::agent {

class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  // Judges the end-entity certificate; intermediates, names and dates are not examined.
  virtual Result<void> verify_server_cert(const X509& end_entity) const = 0;
  virtual std::string debug_text() const = 0;
};

class AcceptedCertVerifier final : public ServerCertVerifier {
 public:
  explicit AcceptedCertVerifier(const Sha256Digest& accepted_fingerprint)
      : accepted_fingerprint_(accepted_fingerprint) {}
  Result<void> verify_server_cert(const X509& end_entity) const override;
  std::string debug_text() const override;
  const Sha256Digest& accepted_fingerprint() const { return accepted_fingerprint_; }

 private:
  Sha256Digest accepted_fingerprint_;
};

class AcceptAllVerifier final : public ServerCertVerifier {
 public:
  Result<void> verify_server_cert(const X509&) const override { return {}; }
  std::string debug_text() const override { return "AcceptAllVerifier"; }
};

// A verifier bound to the connections of one client. The verdict of the last refused
// certificate is kept so the client can report it instead of a generic TLS text.
struct VerifierBinding {
  std::shared_ptr<const ServerCertVerifier> verifier;
  std::string refusal;
};

// Makes `ctx` verify the server through the binding, which must outlive the context's
// connections.
void install_server_cert_verifier(SSL_CTX* ctx, VerifierBinding* binding);

}  // namespace bm::agent

#pragma once
// TLS identities and trust for QUIC endpoints, built from DER certificates and a PEM
// reader's private key. The TLS library stays behind these two classes.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/pem.h"

namespace bm::quic {

struct ClientTlsOptions {
  // Presented when the server asks for a certificate; an empty chain presents none.
  std::vector<Der> chain;
  std::optional<PrivateKey> key;
  // The only trust anchors for the server's chain; must not be empty.
  std::vector<Der> trust_anchors;
  std::vector<std::string> alpn{"h3"};
  // Offers a key share for the first group only, where the server is known to take it:
  // the second one would cost a key generation per handshake for nothing. A server that
  // takes another group asks again, one round trip more.
  bool single_key_share = false;
  // Keeps the session ticket each server sends and offers it on the next connection to
  // the same server name. Such a handshake proves both sides by the secret of the one
  // before, whose certificates were verified, so it needs no certificate or signature
  // work. Only for servers that are known to verify clients as this client expects.
  bool resume_sessions = false;
};

struct ServerTlsOptions {
  std::vector<Der> chain;
  PrivateKey key;
  // When not empty every client must present a chain valid under these anchors; the
  // request names no CA, so a client with a foreign certificate still sends it and is
  // refused by verification. Empty: no client certificate is asked for.
  std::vector<Der> client_trust_anchors;
  std::vector<std::string> alpn{"h3"};
  // Sends clients session tickets after each handshake, valid for this long, with
  // which their next connection resumes (see ClientTlsOptions::resume_sessions). The
  // ticket key lives as long as these credentials. Zero: no tickets.
  std::chrono::seconds session_ticket_lifetime{0};
};

class ClientCredentials {
 public:
  // Fails when the chain, key or an anchor cannot be loaded, or when there is no anchor.
  static Result<std::shared_ptr<const ClientCredentials>> create(const ClientTlsOptions& options);
  ~ClientCredentials();
  ClientCredentials(const ClientCredentials&) = delete;
  ClientCredentials& operator=(const ClientCredentials&) = delete;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit ClientCredentials(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ServerCredentials {
 public:
  // Fails when the chain or key cannot be loaded, the key does not match the
  // certificate, or a client anchor cannot be loaded.
  static Result<std::shared_ptr<const ServerCredentials>> create(const ServerTlsOptions& options);
  ~ServerCredentials();
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit ServerCredentials(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bm::quic

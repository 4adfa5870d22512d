#pragma once
// Internal: the TLS library's objects behind the credentials, and the per-connection
// TLS session set up for QUIC.
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "common/error.h"
#include "quic/session_tickets.h"
#include "quic/tls_credentials.h"

struct ngtcp2_crypto_conn_ref;

namespace bm::quic {

struct ClientCredentials::Impl {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<std::string> alpn;
  // Added to the flags of every session.
  unsigned int session_flags = 0;
  // Set when sessions resume: the tickets got so far, by server name.
  std::shared_ptr<SessionTicketStore> tickets;
  ~Impl();
};

struct ServerCredentials::Impl {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<std::string> alpn;
  bool require_client_certificate = false;
  // Set when tickets are sent: the key they are sealed with, and their lifetime.
  gnutls_datum_t ticket_key{};
  unsigned int ticket_lifetime_seconds = 0;
  ~Impl();
};

// Owns one gnutls session.
class TlsSession {
 public:
  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // server_name is the name the server's certificate must carry; it must outlive the session.
  Result<void> start_client(const ClientCredentials::Impl& credentials, const std::string& server_name,
                            ngtcp2_crypto_conn_ref* conn_ref);
  Result<void> start_server(const ServerCredentials::Impl& credentials, ngtcp2_crypto_conn_ref* conn_ref);

  gnutls_session_t native() const { return session_; }
  std::vector<Der> peer_certificates() const;
  std::string selected_alpn() const;
  std::string requested_server_name() const;
  // True when the handshake resumed an earlier session by its ticket.
  bool resumed() const;
  // The peer's own certificate is within its validity period now. A resumed handshake
  // does not look at it, so the connection does once the handshake is done.
  bool peer_certificate_current() const;

 private:
  Result<void> begin(unsigned int flags, gnutls_priority_t priority, gnutls_certificate_credentials_t credentials,
                     const std::vector<std::string>& alpn, unsigned int alpn_flags, ngtcp2_crypto_conn_ref* conn_ref);
  // Called by the TLS library for each ticket a client that keeps tickets receives.
  static int keep_ticket(gnutls_session_t session, unsigned int type, unsigned int when, unsigned int incoming,
                         const gnutls_datum_t* message);
  // Both set on a client whose credentials keep tickets.
  std::shared_ptr<SessionTicketStore> tickets_;
  const std::string* server_name_ = nullptr;
  gnutls_session_t session_ = nullptr;
};

}  // namespace bm::quic

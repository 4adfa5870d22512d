/*
 * Sets up one gnutls session for QUIC, at either end of a connection, and reads facts from it
 * after the handshake. start_client and start_server both run begin for the common part, then add
 * their own verification and ticket settings. session_ is null until one of them has run, so the
 * query methods come after. On a client with tickets, keep_ticket stores what the server sends,
 * and a later start_client for the same server name looks it up to resume.
 */
#include "quic/tls_session.h"

#include <ctime>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

#include "quic/certificate_facts.h"

namespace bm::quic {
namespace {

// gnutls reports errors as negative codes; zero and positive values count as success here.
Result<void> check(int rv, const char* what) {
  if (rv < 0) return fail(fmt::format("{}: {}", what, gnutls_strerror(rv)));
  return {};
}

// The datums point into the strings of alpn instead of copying them, so that list must stay alive
// and unchanged while they are in use. The casts are there because gnutls_datum_t has no const
// form.
std::vector<gnutls_datum_t> alpn_datums(const std::vector<std::string>& alpn) {
  std::vector<gnutls_datum_t> datums;
  for (const auto& protocol : alpn) {
    datums.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(protocol.data())),
                      static_cast<unsigned int>(protocol.size())});
  }
  return datums;
}

}  // namespace

// Looks at the first certificate only, which is the peer's own; the rest of the chain is ignored.
// Both ends of the validity period count as valid. No certificate, or one whose facts cannot be
// read, gives false.
bool TlsSession::peer_certificate_current() const {
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count);
  if (certs == nullptr || count == 0) return false;
  auto facts = certificate_facts(std::span(certs[0].data, certs[0].size));
  const std::time_t now = std::time(nullptr);
  return facts && facts->not_before <= now && now <= facts->not_after;
}

// The session's database pointer, which a client does not use otherwise, leads back to
// the TlsSession.
int TlsSession::keep_ticket(gnutls_session_t session, unsigned int, unsigned int, unsigned int incoming,
                            const gnutls_datum_t*) {
  // The hook also sees messages this side sends. Every path returns 0, because an error from a
  // hook would end the handshake.
  if (!incoming) return 0;
  auto* self = static_cast<TlsSession*>(gnutls_db_get_ptr(session));
  if (self == nullptr || !self->tickets_) return 0;
  gnutls_datum_t data{};
  // A ticket that cannot be kept only costs the next connection a full handshake.
  if (gnutls_session_get_data2(session, &data) < 0) return 0;
  // gnutls allocated data for us, so it is copied into the store's vector first and then freed
  // here.
  self->tickets_->keep(*self->server_name_, std::vector<std::uint8_t>(data.data, data.data + data.size));
  gnutls_free(data.data);
  return 0;
}

TlsSession::~TlsSession() {
  if (session_) gnutls_deinit(session_);
}

// Common to both ends. A step that fails after gnutls_init leaves session_ set, and the destructor
// releases it.
Result<void> TlsSession::begin(unsigned int flags, gnutls_priority_t priority,
                               gnutls_certificate_credentials_t credentials, const std::vector<std::string>& alpn,
                               unsigned int alpn_flags, ngtcp2_crypto_conn_ref* conn_ref) {
  // QUIC does not use the TLS EndOfEarlyData message, so gnutls is told to leave it out.
  if (auto r = check(gnutls_init(&session_, flags | GNUTLS_NO_END_OF_EARLY_DATA), "TLS session"); !r) return r;
  if (auto r = check(gnutls_priority_set(session_, priority), "TLS priority"); !r) return r;
  int configured = (flags & GNUTLS_SERVER) ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                                           : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (configured != 0) return fail("QUIC TLS set-up failed");
  // The ngtcp2 callbacks find their connection through this pointer, so it must hold conn_ref and
  // conn_ref must stay valid while the session is used. That is why keep_ticket reaches its object
  // by another pointer.
  gnutls_session_set_ptr(session_, conn_ref);
  // gnutls refers to the credentials without copying them, so they must outlive the session.
  if (auto r = check(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials), "TLS credentials"); !r) {
    return r;
  }
  auto protocols = alpn_datums(alpn);
  return check(
      gnutls_alpn_set_protocols(session_, protocols.data(), static_cast<unsigned>(protocols.size()), alpn_flags),
      "ALPN");
}

Result<void> TlsSession::start_client(const ClientCredentials::Impl& credentials, const std::string& server_name,
                                      ngtcp2_crypto_conn_ref* conn_ref) {
  if (auto r = begin(GNUTLS_CLIENT | credentials.session_flags, credentials.priority, credentials.credentials,
                     credentials.alpn, 0, conn_ref);
      !r) {
    return r;
  }
  // Tells the server which name is wanted. The same name is then what the certificate is checked
  // against and the key under which tickets are stored.
  if (auto r = check(gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size()),
                     "server name");
      !r) {
    return r;
  }
  // Chain, validity and name checked against our trust anchors only.
  gnutls_session_set_verify_cert(session_, server_name.c_str(), 0);
  if (credentials.tickets) {
    // Sharing ownership keeps the store alive for tickets that arrive late in the connection.
    // keep_ticket needs these two fields and the database pointer, so all are set before the hook
    // is registered.
    tickets_ = credentials.tickets;
    server_name_ = &server_name;
    gnutls_db_set_ptr(session_, this);
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                       keep_ticket);
    // A ticket the server no longer takes just gives a full handshake.
    if (auto ticket = tickets_->find(server_name); !ticket.empty()) {
      (void)gnutls_session_set_data(session_, ticket.data(), ticket.size());
    }
  }
  return {};
}

// ALPN is mandatory on this side: a client that offers none of our protocols fails the handshake.
Result<void> TlsSession::start_server(const ServerCredentials::Impl& credentials, ngtcp2_crypto_conn_ref* conn_ref) {
  if (auto r = begin(GNUTLS_SERVER, credentials.priority, credentials.credentials, credentials.alpn,
                     GNUTLS_ALPN_MANDATORY, conn_ref);
      !r) {
    return r;
  }
  if (credentials.require_client_certificate) {
    gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
    // Name no CA in the request: a client whose certificate comes from another CA
    // must still send it, so that verification refuses it.
    gnutls_certificate_send_x509_rdn_sequence(session_, 1);
    // A client has no host name to compare, hence the null; its chain is still verified.
    gnutls_session_set_verify_cert(session_, nullptr, 0);
  }
  // A lifetime of 0 leaves tickets off, so every client makes a full handshake.
  if (credentials.ticket_lifetime_seconds > 0) {
    if (auto r = check(gnutls_session_ticket_enable_server(session_, &credentials.ticket_key), "session tickets"); !r) {
      return r;
    }
    gnutls_db_set_cache_expiration(session_, static_cast<int>(credentials.ticket_lifetime_seconds));
  }
  return {};
}

// Copies the chain in the order gnutls gives it, the peer's own certificate first, so the result
// does not depend on the session. Empty when the peer sent none.
std::vector<Der> TlsSession::peer_certificates() const {
  std::vector<Der> chain;
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count);
  for (unsigned int i = 0; certs != nullptr && i < count; ++i) {
    chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
  return chain;
}

std::string TlsSession::selected_alpn() const {
  gnutls_datum_t protocol{};
  if (gnutls_alpn_get_selected_protocol(session_, &protocol) < 0) return {};
  return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

bool TlsSession::resumed() const { return gnutls_session_is_resumed(session_) != 0; }

// size goes in as the room in the buffer and comes back as the length of the name. Only the first
// name, index 0, is read; no name, or one that does not fit, gives an empty string.
std::string TlsSession::requested_server_name() const {
  char name[256];
  std::size_t size = sizeof name;
  unsigned int type = 0;
  if (gnutls_server_name_get(session_, name, &size, &type, 0) < 0 || type != GNUTLS_NAME_DNS) return {};
  return std::string(name, size);
}

}  // namespace bm::quic

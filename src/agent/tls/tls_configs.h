#pragma once
// The TLS configurations of the edge session and of the inner sessions between ends,
// and the checks that name the end on the other side.
//
// Trust: the registration's CA certificates are the only trust anchors, both ways; a
// peer is named by a DNS name in its certificate's subject alternative names (its UUID).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/pem.h"
#include "quic/connection.h"
#include "quic/endpoint.h"

namespace bm::agent {

// The three PEM texts of the registration: this end's certificate chain, its private
// key and the CA certificates.
struct EndTlsMaterial {
  std::string end_cert_pem;
  std::string private_key_pem;
  std::string ca_cert_pem;
};

// Every certificate of the CA text that can serve as a trust anchor; the others are
// skipped without a message. A malformed PEM text fails.
Result<std::vector<Der>> trust_anchors_from_pem(std::string_view ca_cert_pem);

// Client side of the edge session and of inner sessions: presents this end's chain when
// asked and verifies the server's chain and name against the CA certificates; ALPN "h3".
// Fails when the chain, key or CA certificates are missing or unreadable.
Result<std::shared_ptr<const quic::ClientCredentials>> make_client_custom_tls_client_config(
    const EndTlsMaterial& material);

// The same for inner sessions only, whose server is always another end's agent: one key
// share, for the group that server takes; and each responder's session ticket is kept,
// so the next inner session to it resumes without the certificate work (a few
// milliseconds of every new flow's first byte). The tickets live as long as the
// configuration, which a new edge session builds anew.
Result<std::shared_ptr<const quic::ClientCredentials>> make_inner_session_client_config(
    const EndTlsMaterial& material);

// How long a session ticket of the inner-session server lets a client resume: the
// certificates checked in a full handshake are trusted for that long without being
// checked again, apart from their validity period.
inline constexpr std::chrono::seconds kInnerSessionTicketLifetime{3600};

// The inner-session server: requires a client chain valid under the CA certificates,
// presents this end's chain, ALPN "h3", bound dual-stack on an ephemeral port, with
// the inner-session transport settings; sends session tickets for resumption.
Result<quic::ServerConfig> make_server_config(const EndTlsMaterial& material);

// The DNS names in the subject alternative names of the peer's own certificate; empty
// when it presented none or the certificate or extension cannot be read.
std::vector<std::string> peer_certificate_dns_names(const quic::Connection& connection);

// True when some name equals the expected UUID byte for byte; false for an empty list
// or an empty UUID.
bool peer_is_expected_end(const std::vector<std::string>& names, std::string_view expected_end_uuid);

}  // namespace bm::agent

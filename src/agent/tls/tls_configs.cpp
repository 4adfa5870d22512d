/*
 * Turns the registration's PEM texts into QUIC client credentials and a server configuration, and
 * checks who a connected peer is. Both kinds of configuration go through read_identity, which
 * rejects unusable material before any credentials are created; the parsed parts are then moved
 * into the TLS options. The two public client functions differ only in the flag they pass to
 * client_config. For the peer check, the list from peer_certificate_dns_names is what
 * peer_is_expected_end takes.
 */
#include "agent/tls/tls_configs.h"

#include <algorithm>

#include "common/x509.h"
#include "quic/certificate_facts.h"

namespace bm::agent {
namespace {

// The parsed form of EndTlsMaterial. read_identity returns one only with at least one chain
// certificate and at least one anchor.
struct Identity {
  std::vector<Der> chain;
  PrivateKey key;
  std::vector<Der> anchors;
};

Result<Identity> read_identity(const EndTlsMaterial& material) {
  auto chain = load_certificates(material.end_cert_pem);
  if (!chain) return std::unexpected(chain.error());
  if (chain->empty()) return fail("no end certificate");
  auto key = load_private_key(material.private_key_pem);
  if (!key) return std::unexpected(key.error());
  auto anchors = trust_anchors_from_pem(material.ca_cert_pem);
  if (!anchors) return std::unexpected(anchors.error());
  if (anchors->empty()) return fail("no usable CA certificate");
  return Identity{std::move(*chain), std::move(*key), std::move(*anchors)};
}

}  // namespace

Result<std::vector<Der>> trust_anchors_from_pem(std::string_view ca_cert_pem) {
  auto certificates = load_certificates(ca_cert_pem);
  if (!certificates) return std::unexpected(certificates.error());
  std::vector<Der> anchors;
  for (auto& der : *certificates) {
    // An unparsable certificate is dropped, so the result can be empty without being an error
    // here; read_identity turns that case into a failure.
    if (is_parsable_certificate(der)) anchors.push_back(std::move(der));
  }
  return anchors;
}

namespace {

Result<std::shared_ptr<const quic::ClientCredentials>> client_config(const EndTlsMaterial& material,
                                                                   bool inner_session) {
  auto identity = read_identity(material);
  if (!identity) return std::unexpected(identity.error());
  quic::ClientTlsOptions options;
  options.chain = std::move(identity->chain);
  options.key = std::move(identity->key);
  options.trust_anchors = std::move(identity->anchors);
  options.alpn = {"h3"};
  // Both options follow the one flag. The general client gets neither, as its server need not be
  // another end's agent.
  options.single_key_share = inner_session;
  options.resume_sessions = inner_session;
  return quic::ClientCredentials::create(options);
}

}  // namespace

Result<std::shared_ptr<const quic::ClientCredentials>> make_client_custom_tls_client_config(
    const EndTlsMaterial& material) {
  return client_config(material, false);
}

Result<std::shared_ptr<const quic::ClientCredentials>> make_inner_session_client_config(
    const EndTlsMaterial& material) {
  return client_config(material, true);
}

Result<quic::ServerConfig> make_server_config(const EndTlsMaterial& material) {
  auto identity = read_identity(material);
  if (!identity) return std::unexpected(identity.error());
  quic::ServerTlsOptions options;
  options.chain = std::move(identity->chain);
  options.key = std::move(identity->key);
  options.client_trust_anchors = std::move(identity->anchors);
  options.alpn = {"h3"};
  options.session_ticket_lifetime = kInnerSessionTicketLifetime;
  auto credentials = quic::ServerCredentials::create(options);
  if (!credentials) return std::unexpected(credentials.error());

  quic::ServerConfig config;
  config.bind = quic::any_dual_stack_endpoint();
  config.tls = std::move(*credentials);
  config.transport.idle_timeout = std::chrono::milliseconds(30000);
  // Must stay below the idle timeout: at 10 s against 30 s, a quiet connection has about two
  // chances to show life before it would be closed.
  config.transport.keep_alive_interval = std::chrono::seconds(10);
  config.transport.initial_mtu = 4096;
  config.transport.max_concurrent_bidi_streams = 512;
  config.transport.max_concurrent_uni_streams = 512;
  config.transport.stream_receive_window = 524288;
  // Equal to the stream window (512 KiB), so a single stream with unread data can use up the whole
  // connection's credit.
  config.transport.connection_receive_window = 524288;
  config.transport.send_window = 262144;
  return config;
}

std::vector<std::string> peer_certificate_dns_names(const quic::Connection& connection) {
  auto chain = connection.peer_certificates();
  if (chain.empty()) return {};
  // TLS puts the peer's own certificate first; names in the issuing certificates after it must not
  // count as the peer's.
  return quic::certificate_dns_names(chain.front());
}

bool peer_is_expected_end(const std::vector<std::string>& names, std::string_view expected_end_uuid) {
  // Without the UUID test, an empty expected value would match an empty name in the list.
  if (names.empty() || expected_end_uuid.empty()) return false;
  return std::ranges::find(names, expected_end_uuid) != names.end();
}

}  // namespace bm::agent

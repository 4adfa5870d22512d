/*
 * Turns certificates, keys and options into GnuTLS credentials that connections can share as const
 * objects. Each create checks its options, then fills an Impl in a fixed order: init_common
 * allocates the credentials, and set_identity and add_trust_anchors load into them. Errors come
 * back as a Result, and leaving early destroys the Impl, which releases whatever was already set
 * up.
 */
#include "quic/tls_credentials.h"

#include <fmt/format.h>

#include "quic/tls_session.h"

namespace bm::quic {
namespace {

// TLS 1.3 only, with the ciphers QUIC packet protection supports. X25519 comes first:
// every new channel does a key exchange at each end, and a resumed handshake costs about
// a quarter less with it than with secp256r1. The library's other groups follow in their
// usual order, so a peer that prefers another still agrees on one.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-ALL:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

// Borrows the text's memory without copying, so the string must outlive the datum; a temporary
// would leave it dangling. The const_cast is needed because gnutls_datum_t has no const form.
gnutls_datum_t datum(const std::string& text) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned int>(text.size())};
}

Result<void> set_identity(gnutls_certificate_credentials_t credentials, const std::vector<Der>& chain,
                          const PrivateKey& key) {
  std::string chain_pem;
  // Keeps the order given: GnuTLS expects the endpoint's own certificate first, followed by its
  // issuers.
  for (const auto& der : chain) chain_pem += certificate_pem_text(der);
  std::string key_pem = pem_text(key);
  gnutls_datum_t chain_datum = datum(chain_pem);
  gnutls_datum_t key_datum = datum(key_pem);
  // The null password and zero flags mean the key text is read as an unencrypted key.
  int rv = gnutls_certificate_set_x509_key_mem2(credentials, &chain_datum, &key_datum, GNUTLS_X509_FMT_PEM,
                                                nullptr, 0);
  if (rv < 0) return fail(fmt::format("certificate and key not usable: {}", gnutls_text(rv)));
  return {};
}

// An empty list succeeds and adds nothing, which a server without client verification relies on.
Result<void> add_trust_anchors(gnutls_certificate_credentials_t credentials, const std::vector<Der>& anchors) {
  for (const auto& der : anchors) {
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
    int rv = gnutls_certificate_set_x509_trust_mem(credentials, &d, GNUTLS_X509_FMT_DER);
    // On success the call returns the number of certificates loaded, so only a negative value is
    // an error.
    if (rv < 0) return fail(fmt::format("CA certificate not usable: {}", gnutls_text(rv)));
  }
  return {};
}

// A template because the client and server Impl are separate types that share these members. Must
// run before the helpers above, which need allocated credentials. After a failure, what was
// allocated stays in impl for its destructor.
template <class Impl>
Result<void> init_common(Impl& impl, const std::vector<std::string>& alpn) {
  if (alpn.empty()) return fail("no application protocol given");
  impl.alpn = alpn;
  int rv = gnutls_certificate_allocate_credentials(&impl.credentials);
  if (rv < 0) return fail(gnutls_text(rv));
  rv = gnutls_priority_init(&impl.priority, kPriority, nullptr);
  if (rv < 0) return fail(gnutls_text(rv));
  return {};
}

}  // namespace

ClientCredentials::Impl::~Impl() {
  // Tested because create may give up before either of the two is set.
  if (priority) gnutls_priority_deinit(priority);
  if (credentials) gnutls_certificate_free_credentials(credentials);
}

ServerCredentials::Impl::~Impl() {
  if (ticket_key.data) {
    // Wiped before it is freed, so the ticket key does not linger in released memory.
    // gnutls_memset is used because a plain memset just before a free may be optimized away.
    gnutls_memset(ticket_key.data, 0, ticket_key.size);
    gnutls_free(ticket_key.data);
  }
  if (priority) gnutls_priority_deinit(priority);
  if (credentials) gnutls_certificate_free_credentials(credentials);
}

ClientCredentials::ClientCredentials(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here rather than in the header because unique_ptr needs the complete Impl to delete it.
ClientCredentials::~ClientCredentials() = default;
ServerCredentials::ServerCredentials(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerCredentials::~ServerCredentials() = default;

Result<std::shared_ptr<const ClientCredentials>> ClientCredentials::create(const ClientTlsOptions& options) {
  if (options.trust_anchors.empty()) return fail("no usable CA certificate");
  auto impl = std::make_unique<Impl>();
  if (auto r = init_common(*impl, options.alpn); !r) return std::unexpected(r.error());
  // Limits the key share to the group first in priority, which kPriority makes X25519.
  if (options.single_key_share) impl->session_flags |= GNUTLS_KEY_SHARE_TOP;
  // One store per credentials object: two objects created from the same options do not share
  // tickets.
  if (options.resume_sessions) impl->tickets = std::make_shared<SessionTicketStore>();
  // A chain without a key is an error, while a key without a chain is ignored.
  if (!options.chain.empty()) {
    if (!options.key) return fail("client certificate given without a private key");
    if (auto r = set_identity(impl->credentials, options.chain, *options.key); !r) return std::unexpected(r.error());
  }
  if (auto r = add_trust_anchors(impl->credentials, options.trust_anchors); !r) return std::unexpected(r.error());
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<const ClientCredentials>(new ClientCredentials(std::move(impl)));
}

Result<std::shared_ptr<const ServerCredentials>> ServerCredentials::create(const ServerTlsOptions& options) {
  if (options.chain.empty()) return fail("no server certificate given");
  auto impl = std::make_unique<Impl>();
  if (auto r = init_common(*impl, options.alpn); !r) return std::unexpected(r.error());
  if (auto r = set_identity(impl->credentials, options.chain, options.key); !r) return std::unexpected(r.error());
  if (auto r = add_trust_anchors(impl->credentials, options.client_trust_anchors); !r) {
    return std::unexpected(r.error());
  }
  // Derived from the anchors, so asking for client certificates and having something to verify
  // them against go together.
  impl->require_client_certificate = !options.client_trust_anchors.empty();
  // Without tickets the key stays unset, which the destructor checks for.
  if (options.session_ticket_lifetime.count() > 0) {
    // A fresh random key for each credentials object: a ticket issued under earlier credentials
    // cannot be decrypted here, and that client goes through a full handshake instead.
    if (int rv = gnutls_session_ticket_key_generate(&impl->ticket_key); rv < 0) {
      return fail(fmt::format("session ticket key: {}", gnutls_text(rv)));
    }
    impl->ticket_lifetime_seconds = static_cast<unsigned int>(options.session_ticket_lifetime.count());
  }
  return std::shared_ptr<const ServerCredentials>(new ServerCredentials(std::move(impl)));
}

}  // namespace bm::quic

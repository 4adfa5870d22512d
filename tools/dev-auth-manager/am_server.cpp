/*
 * Runs an HTTPS server with client certificates that registers ends, renews their certificates,
 * hands out single-use tokens and lists edges and channel authorizations. Each request loads the
 * state directory again, gets an identity from its TLS certificate, spends its token if it sent
 * one, and then meets either a configured failure or its handler. Requests that get past loading
 * the state are logged as one JSON line. Handlers run on several threads, so the token map and the
 * log file each have a mutex. serve prepares the directory and key pairs before the server is
 * built, then blocks while it runs.
 */
#include "am_server.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "dev_pki.h"

namespace bm::dev {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kTokenLifetime = std::chrono::minutes(5);

// Who the TLS peer is. Unknown means a certificate that passed the handshake but names no end in
// the current state; uuid is filled only for End.
struct Identity {
  enum class Kind { None, Bootstrap, End, Unknown } kind = Kind::None;
  std::string uuid;
  bool expired = false;  // an end certificate past its notAfter
  std::string text() const {
    switch (kind) {
      case Kind::None: return "none";
      case Kind::Bootstrap: return "bootstrap";
      case Kind::End: return "end:" + uuid;
      case Kind::Unknown: return "unknown";
    }
    return "none";
  }
};

// Gives the first non-empty DNS name among the certificate's subject alternative names, or an
// empty string when there is none.
std::string first_dns_name(X509& cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&cert, NID_subject_alt_name, nullptr, nullptr));
  std::string dns;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && dns.empty(); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // The length is passed along because an ASN.1 string need not end in a zero byte.
    if (name->type == GEN_DNS)
      dns.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                 static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
  }
  // The decoded list belongs to this function and dns already holds a copy. Freeing a null list
  // does nothing.
  GENERAL_NAMES_free(names);
  return dns;
}

// One request as the handlers see it.
struct Exchange {
  const httplib::Request& request;
  httplib::Response& response;
  // This request's own snapshot: changing it stores nothing, so lasting changes go through
  // StateDirectory::update.
  AmState state;
  Identity identity;
  std::string bearer = "none";  // "none", "valid" (a token of this end, now spent) or "invalid"

  void reply(int status, const json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
  }
  void refuse(int status, std::string_view why) { reply(status, json{{"error", why}}); }
  bool is_end() const { return identity.kind == Identity::Kind::End; }
};

class AmServer {
 public:
  // Members are initialised in the order they are declared, not the order listed here.
  // bootstrap_der_ must come before bootstrap_, since it reads the certificate before the pair is
  // moved away.
  AmServer(const StateDirectory& state, ServeOptions options, KeyPair server, KeyPair ca, KeyPair bootstrap)
      : state_(state),
        options_(std::move(options)),
        server_(std::move(server)),
        ca_(std::move(ca)),
        bootstrap_der_(certificate_der(*bootstrap.cert)),
        bootstrap_(std::move(bootstrap)),
        http_([this](SSL_CTX& ctx) { return setup_tls(ctx); }) {
    // The patterns accept one or more leading slashes, so //api/edge reaches the same handler as
    // /api/edge. A pattern has to match the whole path, which keeps registration apart from the
    // routes that carry a uuid.
    route("Post", R"(/+api/registration/end)", &AmServer::register_end);
    route("Get", R"(/+auth/token)", &AmServer::issue_token);
    route("Get", R"(/+api/edge)", &AmServer::list_edges);
    route("Get", R"(/+api/channel-authorization)", &AmServer::list_authorizations);
    route("Get", R"(/+api/registration/end/([0-9a-fA-F-]+))", &AmServer::check_registration);
    route("Put", R"(/+api/registration/end/([0-9a-fA-F-]+))", &AmServer::renew);
  }

  Result<void> run() {
    int port = options_.port;
    if (port == 0) {
      // Port 0 lets the system choose, and the chosen port is what gets printed below.
      port = http_.bind_to_any_port(options_.host);
      if (port < 0) return fail("Cannot bind to " + options_.host);
    } else if (!http_.bind_to_port(options_.host, port)) {
      return fail(fmt::format("Cannot bind to {}:{}", options_.host, port));
    }
    std::printf("Listening on https://%s:%d\n", options_.host.c_str(), port);
    // Output to a pipe is buffered, so without the flush a parent process waiting for the port
    // would not see the line while the server blocks in listen_after_bind.
    std::fflush(stdout);
    if (!http_.listen_after_bind()) return fail("The server stopped");
    return {};
  }

 private:
  using Handler = void (AmServer::*)(Exchange&);

  // An end whose certificate has expired may still connect, so that it can renew it;
  // every other request of such an end is refused (see handle).
  static int accept_expired_end_certificate(int preverified, X509_STORE_CTX* ctx) {
    // Called for each certificate in the chain. Depth 0 is the peer's own certificate, so an
    // expired CA at depth 1 still fails the handshake, as does any other error.
    if (preverified) return 1;
    return X509_STORE_CTX_get_error(ctx) == X509_V_ERR_CERT_HAS_EXPIRED && X509_STORE_CTX_get_error_depth(ctx) == 0;
  }

  bool setup_tls(SSL_CTX& ctx) {
    // Ends present either the bootstrap identity or a certificate from the CA.
    X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
    // The store takes its own reference to each certificate, so ca_ and bootstrap_ keep theirs.
    X509_STORE_add_cert(store, ca_.cert.get());
    X509_STORE_add_cert(store, bootstrap_.cert.get());
    // A client without a certificate fails the handshake and does not get as far as a handler.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &accept_expired_end_certificate);
    // Clients resume sessions on new connections; with client certificates OpenSSL
    // refuses to resume without a session id context.
    static constexpr unsigned char kSessionContext[] = "dev-auth-manager";
    // The array is 17 bytes with its terminator; the 16 characters before it are the context.
    SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1);
    // The certificate goes first so that OpenSSL can reject a private key that doesn't belong to
    // it.
    return SSL_CTX_use_certificate(&ctx, server_.cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, server_.key.get()) == 1;
  }

  // Registers a handler behind handle, so each route gets the same identity, token, failure and
  // log steps. The method names are case-sensitive, and one other than these three registers
  // nothing.
  void route(std::string_view method, const char* pattern, Handler handler) {
    auto wrapped = [this, handler](const httplib::Request& request, httplib::Response& response) {
      handle(request, response, handler);
    };
    if (method == "Get") http_.Get(pattern, wrapped);
    if (method == "Post") http_.Post(pattern, wrapped);
    if (method == "Put") http_.Put(pattern, wrapped);
  }

  void handle(const httplib::Request& request, httplib::Response& response, Handler handler) {
    // Loading per request lets changes to the directory take effect without a restart. If it
    // fails, the reply is plain text and the request is not logged, as there is no state to
    // identify the peer with.
    auto state = state_.load();
    if (!state) {
      response.status = 500;
      response.set_content(state.error().message, "text/plain");
      return;
    }
    // Must run before the next line moves the state into the exchange.
    Identity identity = peer_identity(request, *state);
    Exchange exchange{request, response, std::move(*state), std::move(identity), "none"};
    // Spent before the failure and expiry checks, so a request that is made to fail or is refused
    // still uses up its token, and a retry needs a new one.
    if (request.has_header("Authorization")) exchange.bearer = spend_token(request, exchange.identity);
    const FailureMode& failure = options_.failure;
    if (request.path.starts_with(failure.path_prefix)) {
      // A stall alone only delays the request, which then goes on to its handler. A status or a
      // body replaces the handler, and a body without a status is sent with 200.
      std::this_thread::sleep_for(std::min(failure.stall, kLongestStall));
      if (failure.status || failure.body) {
        response.status = failure.status.value_or(200);
        response.set_content(failure.body.value_or(""), "application/json");
        log(exchange);
        return;
      }
    }
    // This is the counterpart of accept_expired_end_certificate: the handshake lets an expired end
    // in, and here it gets no further than renew.
    if (exchange.identity.expired && handler != &AmServer::renew) {
      exchange.refuse(403, "the end certificate has expired; only renewal is allowed");
    } else {
      (this->*handler)(exchange);
    }
    log(exchange);
  }

  // Works out the peer from its certificate and the given state. The bootstrap certificate is
  // recognised by its exact DER bytes before any name is read. An end is known by its DNS name, so
  // one taken out of the state becomes Unknown even while its certificate is still valid.
  Identity peer_identity(const httplib::Request& request, const AmState& state) const {
    Identity identity;
    if (!request.ssl) return identity;
    // The get1 call returns a reference of our own, which X509Ptr releases.
    X509Ptr peer(SSL_get1_peer_certificate(const_cast<SSL*>(request.ssl)));
    if (!peer) return identity;
    if (certificate_der(*peer) == bootstrap_der_) return {Identity::Kind::Bootstrap, "", false};
    std::string uuid = first_dns_name(*peer);
    // The comparison is negative once notAfter lies in the past.
    if (state.find_end(uuid)) return {Identity::Kind::End, uuid, X509_cmp_current_time(X509_get0_notAfter(peer.get())) < 0};
    return {Identity::Kind::Unknown, "", false};
  }

  // Tokens are spent by their first use, so a client that reuses one is caught.
  std::string spend_token(const httplib::Request& request, const Identity& identity) {
    const std::string prefix = "Bearer ";
    std::string header = request.get_header_value("Authorization");
    if (!header.starts_with(prefix)) return "invalid";
    // Lookup and removal share one lock, so of two simultaneous requests with the same token just
    // one finds it.
    std::lock_guard lock(tokens_mutex_);
    auto found = tokens_.find(header.substr(prefix.size()));
    if (found == tokens_.end()) return "invalid";
    // The token must belong to the end that presents it and be younger than kTokenLifetime; at
    // exactly five minutes it is already invalid. It is erased whatever the outcome, so presenting
    // another end's token uses it up too.
    bool valid = found->second.end_uuid == identity.uuid && Clock::now() < found->second.expires;
    tokens_.erase(found);
    return valid && identity.kind == Identity::Kind::End ? "valid" : "invalid";
  }

  void log(const Exchange& exchange) {
    // Records the verdict on the token and whether a protection code was sent, not their values.
    json line{{"method", exchange.request.method},
              {"target", exchange.request.target},
              {"identity", exchange.identity.text()},
              {"bearer", exchange.bearer},
              {"protection_code_sent", exchange.request.has_header("X-Protection-Code")},
              {"content_type", exchange.request.get_header_value("Content-Type")},
              {"body", exchange.request.body},
              {"status", exchange.response.status}};
    // Keeps lines from different threads from mixing. If the file can't be opened the entry is
    // dropped and the reply is unaffected.
    std::lock_guard lock(log_mutex_);
    if (FILE* file = std::fopen(state_.path(kRequestLog).c_str(), "a")) {
      // A body may hold bytes that are not UTF-8, on which dump would throw by default; they are
      // replaced instead. Line breaks in a body are escaped, so each request stays on one line.
      std::fprintf(file, "%s\n", line.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
      std::fclose(file);
    }
  }

  // The issuing CA after the certificates of every rotation, newest first; read for
  // each reply so that a rotation reaches a running server.
  std::string ca_pem() const {
    // Without a rotation file the result is just the current CA certificate.
    auto rotated = read_text_file(state_.path(kRotatedCaFile));
    return (rotated ? *rotated : std::string()) + certificate_pem(*ca_.cert);
  }

  // Creates an end with a new uuid and returns its certificate and private key. The certificate is
  // issued before the record is stored, so a failure to issue leaves no end behind in the state.
  void register_end(Exchange& x) {
    if (x.identity.kind != Identity::Kind::Bootstrap) return x.refuse(403, "registration needs the bootstrap identity");
    // The code is compared only when the options set one.
    if (options_.protection_code && x.request.get_header_value("X-Protection-Code") != *options_.protection_code)
      return x.refuse(403, "invalid protection code");
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // ends in the 400 below. The object test must come first because value() throws on other
    // types; a missing field becomes null and fails is_string.
    auto body = json::parse(x.request.body, nullptr, false);
    if (!body.is_object() || !body.value("end_dn", json()).is_string() || !body.value("end_name", json()).is_string())
      return x.refuse(400, "the body must hold end_dn and end_name");
    EndRecord end{bm::random_uuid_v4().value(), body["end_name"], body["end_dn"]};
    auto identity = state_.issue_identity(end.uuid, x.state.cert_lifetime_seconds);
    if (!identity) return x.refuse(500, identity.error().message);
    auto stored = state_.update([&](AmState& state) -> Result<void> {
      state.ends.push_back(end);
      return {};
    });
    if (!stored) return x.refuse(500, stored.error().message);
    x.reply(200, json{{"end", {{"uuid", end.uuid}, {"end_name", end.name}, {"end_dn", end.dn}}},
                      {"certificate", certificate_pem(*identity->cert)},
                      {"private_key", private_key_pem(*identity->key)},
                      {"ca_certificates", ca_pem()}});
  }

  void issue_token(Exchange& x) {
    if (!x.is_end()) return x.refuse(403, "tokens are for registered ends");
    std::string token = random_hex(32);
    {
      // Held only for the insertion, so the reply is built outside the lock.
      std::lock_guard lock(tokens_mutex_);
      tokens_[token] = Token{x.identity.uuid, Clock::now() + kTokenLifetime};
    }
    x.reply(200, json{{"token", token}});
  }

  // Gate for the requests that need both an end certificate and a token spent in this very
  // request. It writes the refusal itself, so a caller that gets false must return without
  // replying. A wrong identity gives 403; a missing or used token gives 401, which a new token can
  // cure.
  bool authorised(Exchange& x) {
    if (!x.is_end()) {
      x.refuse(403, "this request needs an end certificate");
      return false;
    }
    if (x.bearer != "valid") {
      x.refuse(401, "this request needs a fresh token");
      return false;
    }
    return true;
  }

  void list_edges(Exchange& x) {
    if (!authorised(x)) return;
    json edges = json::array();
    for (const auto& e : x.state.edges)
      edges.push_back({{"uuid", e.uuid}, {"edge_name", e.name}, {"edge_address_or_hostname", e.address_or_hostname},
                       {"edge_port", e.port}});
    x.reply(200, json{{"edges", edges}});
  }

  void list_authorizations(Exchange& x) {
    if (!authorised(x)) return;
    json list = json::array();
    for (const auto& a : x.state.channel_authorizations) {
      // An end sees the entries where it is either side: with client A and resource B, both A and
      // B get the entry and C does not.
      if (a.client != x.identity.uuid && a.resource != x.identity.uuid) continue;
      const EndRecord* client = x.state.find_end(a.client);
      const EndRecord* resource = x.state.find_end(a.resource);
      // A missing destination_port is sent as null, while a missing channel_name or an end no
      // longer in the state leaves its key out.
      json item{{"uuid", a.uuid},
                {"client", a.client},
                {"resource", a.resource},
                {"protocol", a.protocol},
                {"destination_port", a.destination_port ? json(*a.destination_port) : json()}};
      if (a.channel_name) item["channel_name"] = *a.channel_name;
      if (client) item["client_end_name"] = client->name;
      if (resource) item["resource_end_name"] = resource->name;
      list.push_back(std::move(item));
    }
    x.reply(200, json{{"channel_authorizations", list}});
  }

  // Compares the uuid captured from the path with the one from the certificate as text, so letter
  // case counts. Like authorised, it has already replied when it returns false.
  bool names_own_end(Exchange& x) {
    if (!x.is_end() || x.request.matches[1] != x.identity.uuid) {
      x.refuse(403, "an end may only look at its own registration");
      return false;
    }
    return true;
  }

  void check_registration(Exchange& x) {
    if (!authorised(x) || !names_own_end(x)) return;
    // Not null here: the identity is End only because peer_identity found this uuid in the same
    // snapshot.
    const EndRecord* end = x.state.find_end(x.identity.uuid);
    x.reply(200, json{{"uuid", end->uuid}, {"end_name", end->name}, {"ca_certificates", ca_pem()}});
  }

  // Skips authorised on purpose of the expiry rule: an expired end is refused at issue_token, so
  // it could not get a token to present here. The uuid stays the same and the state needs no
  // update.
  void renew(Exchange& x) {
    if (!names_own_end(x)) return;
    auto identity = state_.issue_identity(x.identity.uuid, x.state.cert_lifetime_seconds);
    if (!identity) return x.refuse(500, identity.error().message);
    x.reply(200, json{{"certificate", certificate_pem(*identity->cert)},
                      {"private_key", private_key_pem(*identity->key)},
                      {"ca_certificates", ca_pem()}});
  }

  struct Token {
    std::string end_uuid;
    Clock::time_point expires;
  };

  // Held by reference, so the directory object must outlive the server.
  const StateDirectory& state_;
  ServeOptions options_;
  KeyPair server_;
  KeyPair ca_;
  Bytes bootstrap_der_;
  KeyPair bootstrap_;
  // Guards tokens_, which issue_token fills and spend_token empties from different request
  // threads.
  std::mutex tokens_mutex_;
  std::map<std::string, Token> tokens_;
  std::mutex log_mutex_;
  // Must stay the last member. Its constructor calls setup_tls, which reads the key pairs above,
  // and being destroyed first it goes before the mutexes and tokens its handlers use.
  httplib::SSLServer http_;
};

}  // namespace

// Initialises the directory first, since the key pairs are loaded from it. The first step that
// fails ends the start-up with its error; otherwise the call blocks until the server stops.
Result<void> serve(const StateDirectory& state, const ServeOptions& options) {
  if (auto ready = state.ensure_initialised(); !ready) return ready;
  auto server = state.load_pair(options.self_signed ? kSelfSignedServerPair : kServerPair);
  if (!server) return std::unexpected(server.error());
  auto ca = state.load_pair(kCaPair);
  if (!ca) return std::unexpected(ca.error());
  auto bootstrap = state.load_pair(kBootstrapPair);
  if (!bootstrap) return std::unexpected(bootstrap.error());
  AmServer am(state, options, std::move(*server), std::move(*ca), std::move(*bootstrap));
  return am.run();
}

}  // namespace bm::dev

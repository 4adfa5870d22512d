/*
 * Sends HTTPS requests through one reusable curl handle and collects the reply in memory up to a
 * size limit. create sets what stays the same between requests: timeouts, trust, client identity
 * and callbacks; send sets the URL, headers, method and body and runs the transfer. curl calls
 * prepare_tls_context while setting up TLS and append_body for body data. Both reach their data
 * through raw pointers, so State must keep its address and the sink must live through the
 * transfer. A client has one handle and one refusal text, so its sends must not overlap.
 */
#include "agent/am/https_client.h"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "agent/am/system_trust.h"
#include "common/http_status.h"

namespace bm::agent {
namespace {

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_https(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  // Unknown schemes are parsed too, then fail the comparison; a URL without a scheme does not
  // parse and counts as not https.
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  char* scheme = nullptr;
  bool https = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
               std::string_view(scheme) == "https";
  curl_free(scheme);
  return https;
}

// Where a reply body goes; taking less than offered makes curl end the transfer.
struct BodySink {
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool overflowed = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  std::size_t n = size * count;
  // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, 2 more fit, while 3 set overflowed and end the transfer.
  if (n > sink->limit - sink->body->size()) {
    sink->overflowed = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// The const_cast only satisfies the field's type; CURL_BLOB_COPY makes curl take its own copy.
curl_blob blob(const std::string& text) {
  return curl_blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_COPY};
}

}  // namespace

// Held by pointer so that moving a client leaves this address, which curl keeps as callback data,
// unchanged. curl is declared last and so destroyed first, while the members its callback uses
// still exist.
struct HttpsClient::State {
  std::size_t max_body_bytes = 0;
  VerifierBinding binding;
  platform::SystemTrustRoots system_roots;  // when no verifier is bound
  std::unique_ptr<CURL, EasyFree> curl;
};

namespace {

CURLcode prepare_tls_context(CURL*, void* ssl_ctx, void* arg) {
  auto* state = static_cast<HttpsClient::State*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (state->binding.verifier) {
    install_server_cert_verifier(ctx, &state->binding);
  } else if (!trust_system_roots(ctx, state->system_roots)) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

std::string HttpReply::status_text() const { return http_status_text(status); }

HttpsClient::HttpsClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted below the definition of State, since deleting it needs the complete type. A moved-from
// client has no state and must not send.
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

Result<HttpsClient> HttpsClient::create(TlsClientConfig config, NetworkTimeouts timeouts, std::size_t max_body_bytes) {
  global_init();
  auto state = std::make_unique<State>();
  state->max_body_bytes = max_body_bytes;
  state->binding.verifier = config.verifier;
  // The system roots are read only when no verifier is bound, and a failure to read them is
  // reported at creation rather than at the first request.
  if (!config.verifier) {
    auto roots = read_system_trust();
    if (!roots) return std::unexpected(roots.error());
    state->system_roots = std::move(*roots);
  }
  state->curl.reset(curl_easy_init());
  CURL* curl = state->curl.get();
  if (!curl) return fail("Cannot create an HTTPS client");

  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count())));
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count())));
  // Trust comes only from the context callback: the verifier, or the system's roots
  // (on Linux OpenSSL's default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR apply),
  // never curl's own bundle.
  set(curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, state->binding.verifier ? 0L : 2L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, prepare_tls_context));
  set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, state.get()));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body));
  // A declared length above the limit is refused before any of the body is read.
  set(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_bytes)));
  if (auto& identity = config.identity) {
    // curl keeps its own copies; ours of the key is wiped once handed over.
    curl_blob cert = blob(identity->chain_pem);
    curl_blob key = blob(identity->key_pem);
    set(curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM"));
    set(curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert));
    set(curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM"));
    set(curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key));
    // Must follow the calls above, because the blob points at these same bytes until curl has
    // copied them.
    OPENSSL_cleanse(identity->key_pem.data(), identity->key_pem.size());
  }
  if (!ok) return fail("Cannot configure the HTTPS client");
  return HttpsClient(std::move(state));
}

Result<HttpReply> HttpsClient::send(const HttpRequest& request) {
  if (!is_https(request.url)) return fail(fmt::format("Refusing {}: only https URLs are allowed", request.url));
  CURL* curl = state_->curl.get();
  HttpReply reply;
  BodySink sink{&reply.body, state_->max_body_bytes};
  char error[CURL_ERROR_SIZE] = "";
  std::unique_ptr<curl_slist, SlistFree> headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || curl_strequal(name.c_str(), "Content-Type");
    // release comes first, since the append returns the same head and reset would otherwise free
    // the list still in use.
    headers.reset(curl_slist_append(headers.release(), fmt::format("{}: {}", name, value).c_str()));
  }
  // curl would add a form content type to a body and ask for 100-continue; send
  // exactly the headers of the request.
  if (!has_content_type) headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    // The handle may have sent something else before: this turns it back to GET, and the next line
    // drops the earlier method name.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    // The explicit size lets a body contain zero bytes. curl does not copy POSTFIELDS, so
    // request.body must outlast the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A text left from an earlier send would otherwise be reported for an unrelated failure.
  state_->binding.refusal.clear();
  CURLcode rc = curl_easy_perform(curl);
  // The header list and the error buffer are locals of this call, so the handle must not keep
  // pointing at them.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    if (!state_->binding.refusal.empty()) return fail(state_->binding.refusal);
    if (sink.overflowed || rc == CURLE_FILESIZE_EXCEEDED)
      return fail(fmt::format("The reply body is larger than {} bytes", state_->max_body_bytes));
    return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  // An error status such as 404 still returns a reply; callers test success().
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace bm::agent

/*
 * Finds out whether a server's certificate can be trusted without asking the user. The probe first
 * tries a handshake against the system roots with the host check; if that fails, it connects again
 * without these checks just to fetch the certificate, and compares it with the one accepted
 * before. Both attempts share connect_tcp and handshake, which work on non-blocking sockets and
 * wait in poll, so a single deadline passed down bounds the waiting. The outcome is trusted,
 * pinned, or a description to be approved.
 */
#include "agent/am/server_cert.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "agent/am/cert_info.h"
#include "agent/am/endpoint_url.h"
#include "agent/am/server_cert_verifier.h"
#include "agent/am/system_trust.h"
#include "agent/base/agent_log.h"

namespace bm::agent {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Owns one descriptor, with -1 for none. A move leaves -1 behind, so the descriptor is closed
// once; move assignment swaps, and the old descriptor is closed when the source object ends.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A URL writes an IPv6 address in brackets, but getaddrinfo and inet_pton take it without: "[::1]"
// becomes "::1".
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(const std::string& host) {
  // Sized for an IPv6 address, the larger of the two forms written into it.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline, for poll(2); 0 once it has passed.
int milliseconds_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The lower bound is essential: poll takes a negative time-out as no time-out, so a deadline
  // already passed would wait forever.
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

// Waits until the socket is ready for `events` or the deadline passes; false then.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out again on each round, so signals that interrupt the wait cannot
    // stretch it. A result above zero may also mean an error on the socket, which the caller's
    // next call on it brings out.
    int ready = ::poll(&p, 1, milliseconds_left(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// A non-blocking connection made within the connect time-out and the probe's deadline.
Result<Socket> connect_tcp(const std::string& host, std::uint16_t port, const NetworkTimeouts& timeouts,
                           Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) return fail(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  // Keeps the failure of the address tried last, which is the one reported when none of them
  // connects.
  int last_error = EHOSTUNREACH;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Socket socket(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (socket.fd() < 0) {
      last_error = errno;
      continue;
    }
    if (::connect(socket.fd(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = errno;
        continue;
      }
      // Each address gets the connect time-out afresh, cut short by the common deadline: with 10 s
      // to connect but 4 s left in total, the wait is 4 s.
      if (!wait_ready(socket.fd(), POLLOUT, std::min(deadline, Clock::now() + timeouts.connect))) {
        last_error = ETIMEDOUT;
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      // A socket becomes writable when the attempt ends either way, so only SO_ERROR tells a
      // connection from a refusal.
      getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        last_error = error;
        continue;
      }
    }
    return socket;
  }
  return fail(os_error_text(last_error));
}

// OpenSSL writes to the socket with write(2): a server that closes mid-handshake would
// raise SIGPIPE, whose default action ends the process. Held on this thread only; a
// SIGPIPE raised meanwhile is consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    timespec none{0, 0};
    // The zero time-out makes this a poll: it returns at once when no SIGPIPE is pending, which
    // ends the loop.
    while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

// The member order matters: members are destroyed in reverse, so the TLS object goes while its
// descriptor is still open. SSL_set_fd does not take ownership, and the socket remains the one to
// close it.
struct Handshake {
  Socket socket;
  SslPtr ssl;
};

// A TLS handshake with the host as server name and no client certificate, finished by
// the deadline however slowly the server sends its bytes.
Result<Handshake> handshake(const EndpointAddress& address, SSL_CTX* ctx, bool check_host,
                            const NetworkTimeouts& timeouts, Clock::time_point deadline) {
  std::string host = bare_host(address.host);
  auto socket = connect_tcp(host, address.port, timeouts, deadline);
  if (!socket) return std::unexpected(socket.error());
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return fail(openssl_error_text());
  // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work could
  // be mistaken for a failure of this handshake.
  ERR_clear_error();
  bool ip = is_ip_literal(host);
  // The server name extension carries host names only, so it is left out for an IP address.
  if (!ip && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) return fail(openssl_error_text());
  if (check_host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // An IP address is matched against the certificate's IP entries and a name against its host
    // names. The length 0 tells OpenSSL that the text ends at its null character.
    int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (set != 1) return fail(openssl_error_text("unusable server name"));
  }
  SSL_set_fd(ssl.get(), socket->fd());
  SigpipeBlock no_sigpipe;
  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) return Handshake{std::move(*socket), std::move(ssl)};
    // Read before the general error so that a refused certificate is reported with its own reason,
    // such as an expired date, and not as a plain handshake failure.
    long verdict = SSL_get_verify_result(ssl.get());
    if (verdict != X509_V_OK) return fail(X509_verify_cert_error_string(verdict));
    int error = SSL_get_error(ssl.get(), rc);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return fail(openssl_error_text("TLS handshake failed"));
    // The handshake may need either direction at any moment. Waiting for the wrong one could sleep
    // until the deadline although the connection could go on.
    if (!wait_ready(socket->fd(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
      return fail("The TLS handshake timed out");
  }
}

}  // namespace

std::string ProbeApprovalRequired::line() const { return fmt::format("CERT_APPROVAL_REQUIRED:{}\n", cert_info_text(cert_info)); }

namespace {

// False stands for any failure, from an unusable endpoint to an untrusted certificate. The reason
// is dropped here; if the cause is the endpoint or the connection, the fetch that follows meets it
// again and reports it.
bool system_trusted_by(std::string_view endpoint, const NetworkTimeouts& timeouts, Clock::time_point deadline) {
  auto address = endpoint_address(endpoint);
  if (!address) return false;
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return false;
  // An empty store when the roots cannot be read or loaded: nothing is trusted then.
  if (auto roots = read_system_trust()) (void)trust_system_roots(ctx.get(), *roots);
  // With SSL_VERIFY_PEER a certificate that fails verification aborts the handshake, which is why
  // a finished handshake can serve as the answer.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return handshake(*address, ctx.get(), true, timeouts, deadline).has_value();
}

Result<Bytes> fetch_certificate_by(std::string_view endpoint, const NetworkTimeouts& timeouts,
                                   Clock::time_point deadline) {
  auto address = endpoint_address(endpoint);
  if (!address) return std::unexpected(address.error());
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(openssl_error_text());
  // The installer receives the address of this local, so it has to stay in scope for as long as
  // the handshake runs.
  VerifierBinding binding{std::make_shared<AcceptAllVerifier>(), {}};
  install_server_cert_verifier(ctx.get(), &binding);
  auto done = handshake(*address, ctx.get(), false, timeouts, deadline);
  if (!done) return std::unexpected(done.error());
  // The pointer is borrowed from the TLS object inside done, so the certificate is copied out as
  // DER bytes before the function returns.
  const X509* leaf = SSL_get0_peer_certificate(done->ssl.get());
  if (!leaf) return fail("Server did not present any certificates");
  Bytes der = certificate_der(*leaf);
  if (der.empty()) return fail("Empty certificate chain");
  return der;
}

}  // namespace

bool is_system_trusted(std::string_view endpoint, NetworkTimeouts timeouts) {
  // Called alone, each of the two public functions has the full total time-out; the probe below
  // uses the inner forms to share one deadline.
  return system_trusted_by(endpoint, timeouts, Clock::now() + timeouts.total);
}

Result<Bytes> fetch_server_certificate(std::string_view endpoint, NetworkTimeouts timeouts) {
  return fetch_certificate_by(endpoint, timeouts, Clock::now() + timeouts.total);
}

Result<ProbeOutcome> probe_and_verify_server_cert(std::string_view endpoint,
                                                  const std::optional<std::string>& accepted_pem,
                                                  NetworkTimeouts timeouts) {
  // One deadline for both connections, so a server that trickles its bytes cannot hold
  // `init` longer than the total time-out.
  const auto deadline = Clock::now() + timeouts.total;
  if (system_trusted_by(endpoint, timeouts, deadline)) return ProbeTrusted{};
  // Stops here when the first attempt used up the time, instead of opening a second connection
  // with none left.
  if (Clock::now() >= deadline) return fail("The TLS handshake timed out");
  auto fetched = fetch_certificate_by(endpoint, timeouts, deadline);
  if (!fetched) return std::unexpected(fetched.error());
  std::string pem = der_to_pem(*fetched);
  if (accepted_pem) {
    if (auto accepted = pem_to_der(*accepted_pem)) {
      // The hashes are taken over the DER bytes, so line breaks or spacing in the stored PEM make
      // no difference. The pin returned is the PEM made from the certificate just fetched.
      if (sha256(*accepted) == sha256(*fetched)) return ProbePin{pem};
      console_error_line("Warning: Server certificate has changed since last acceptance.");
    }
  }
  // Reached without an accepted certificate, with one that does not decode, or with one that
  // differs; all three lead to a new approval.
  auto info = parse_cert_info_json(*fetched, pem);
  if (!info) return std::unexpected(info.error());
  return ProbeApprovalRequired{std::move(*info)};
}

}  // namespace bm::agent

/*
 * Runs a TLS-capable server whose replies are written by a test. The constructor builds the
 * certificate and the listening socket and then starts the acceptor thread, which gives each
 * connection its own thread running the behaviour. Descriptors and threads are collected under one
 * mutex together with the stop flag, so the destructor can wake, join and close them in that
 * order.
 */
#include "agent/am/support/hostile_tls_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "support/test_pki.h"

namespace bm::agent::testing {
namespace {

// The caller owns the returned context. The context takes its own references to certificate and
// key, so the local ones are freed whether or not the set-up worked.
SSL_CTX* server_context(const bm::test::IssuedCertificate& issued) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(issued.cert_pem.data(), static_cast<int>(issued.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(issued.key_pem.data(), static_cast<int>(issued.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) throw std::runtime_error("cannot build the hostile server's TLS context");
  return ctx;
}

}  // namespace

// SSL_free leaves the descriptor open, because SSL_set_fd does not hand over ownership; the server
// closes it after joining the threads.
HostileConnection::~HostileConnection() {
  if (ssl_) SSL_free(ssl_);
}

bool HostileConnection::stopping() const { return server_.stopping(); }

// From here on reads and writes go through TLS, even when the handshake fails, because ssl_ stays
// set.
bool HostileConnection::accept_tls() {
  ssl_ = SSL_new(server_.tls_context());
  SSL_set_fd(ssl_, fd_);
  return SSL_accept(ssl_) == 1;
}

bool HostileConnection::read_request_head() {
  std::string head;
  char c;
  // Reading single bytes stops exactly after the blank line and leaves a body unread. The cap
  // bounds a head without a blank line and also ends in true.
  while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
    int n = ssl_ ? SSL_read(ssl_, &c, 1) : static_cast<int>(::read(fd_, &c, 1));
    if (n <= 0) return false;
    head.push_back(c);
  }
  return true;
}

bool HostileConnection::write(const std::string& data) {
  std::size_t done = 0;
  // One call may take only part of the data: if 4 of 10 bytes go out, the next call sends 6 from
  // offset 4. Empty data succeeds without a call.
  while (done < data.size()) {
    int n = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                 : static_cast<int>(::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

HostileTlsServer::HostileTlsServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
  // A peer that hangs up mid-write must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  static bm::test::TestCa ca("Hostile CA");
  bm::test::IssueOptions options;
  options.ip_addresses = {"127.0.0.1"};
  auto issued = ca.issue("hostile", options);
  cert_pem_ = issued.cert_pem;
  ctx_ = server_context(issued);

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one and getsockname below tells which.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  // The thread starts last because it uses the listener, the context and the behaviour at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

void HostileTlsServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // the listener was shut down
    // The flag check and both insertions share one lock, so a connection is either closed here or
    // already listed when the destructor shuts the listed ones down.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(fd);
    // The one stored behaviour may run on several threads at a time, so state it captures needs
    // its own synchronisation. An exception that leaves it ends the program.
    threads_.emplace_back([this, fd] {
      HostileConnection connection(fd, *this);
      behaviour_(connection);
    });
  }
}

HostileTlsServer::~HostileTlsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutdown wakes threads blocked on a socket but keeps the descriptor number taken, so it
    // cannot be reused while a behaviour still holds it.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor is joined first because it adds to threads_ and connections_; after that both can
  // be walked without the lock.
  acceptor_.join();
  // A behaviour that is not using its socket has to check stopping() itself, or this join waits
  // for it.
  for (auto& t : threads_) t.join();
  for (int fd : connections_) ::close(fd);
  ::close(listener_);
  SSL_CTX_free(ctx_);
}

}  // namespace bm::agent::testing

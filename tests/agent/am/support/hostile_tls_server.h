#pragma once
// A TCP server on 127.0.0.1 that plays a hostile Authorization Manager: each connection
// runs a behaviour of the test's choosing on its own thread (trickling bytes, endless
// reply bodies). Its TLS certificate is issued for 127.0.0.1 by a throw-away CA; clients
// pin it. The destructor stops every behaviour and joins its thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace bm::agent::testing {

class HostileTlsServer;

// One accepted connection, as a behaviour sees it.
class HostileConnection {
 public:
  HostileConnection(int fd, const HostileTlsServer& server) : fd_(fd), server_(server) {}
  ~HostileConnection();
  HostileConnection(const HostileConnection&) = delete;
  HostileConnection& operator=(const HostileConnection&) = delete;

  int fd() const { return fd_; }
  bool stopping() const;
  // Completes the TLS handshake as the server; false when it fails.
  bool accept_tls();
  // Reads the request up to the end of its header block; false when the peer is gone.
  bool read_request_head();
  // Writes all of it (over TLS once accepted); false when the peer is gone.
  bool write(const std::string& data);

 private:
  int fd_;
  const HostileTlsServer& server_;
  SSL* ssl_ = nullptr;
};

class HostileTlsServer {
 public:
  using Behaviour = std::function<void(HostileConnection&)>;
  explicit HostileTlsServer(Behaviour behaviour);
  ~HostileTlsServer();
  HostileTlsServer(const HostileTlsServer&) = delete;
  HostileTlsServer& operator=(const HostileTlsServer&) = delete;

  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& cert_pem() const { return cert_pem_; }
  bool stopping() const { return stopping_.load(); }
  SSL_CTX* tls_context() const { return ctx_; }

 private:
  void accept_loop();

  Behaviour behaviour_;
  std::string cert_pem_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> connections_;  // shut down at stop, so blocked behaviours return
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace bm::agent::testing

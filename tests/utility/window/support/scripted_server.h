/*
 * Gives tests a small HTTP peer whose replies they decide. The constructor binds and listens
 * before it starts the thread, so clients can connect as soon as the object exists. The thread
 * takes one connection at a time, reads up to the blank line that ends the request head, records
 * the request and passes it to the reply function. The destructor stops and joins that thread
 * before it closes the listening socket.
 */
#pragma once
// A TCP server on 127.0.0.1 for launcher tests: it answers every connection with the
// reply that `reply` makes from the request it read, then closes, and counts them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace bm::utility::gui::test {

class ScriptedServer {
 public:
  // An empty reply closes the connection without answering.
  using Reply = std::function<std::string(const std::string& request)>;

  // Listens on `port` (0: a port of the system's choice).
  explicit ScriptedServer(Reply reply, std::uint16_t port = 0) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // getsockname overwrites address with the port really bound, so port_ is right even when the
    // caller passed 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("scripted server cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The thread works on this object through this, so it can't be copied.
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections that sent a request (a bare connect-and-close is not counted).
  int requests() const { return requests_; }
  std::string last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again when nobody connects; without it the
      // destructor's join could wait forever.
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[1024];
      // A request may arrive in several pieces, so reading goes on until the blank line or until
      // the peer closes.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      if (!request.empty()) {
        // Counted and stored before the reply is sent, so a client that has its answer finds both
        // up to date.
        ++requests_;
        {
          std::lock_guard lock(mutex_);
          last_request_ = request;
        }
        const std::string answer = reply_(request);
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program.
        if (!answer.empty()) ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  Reply reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::string last_request_;
  std::thread thread_;
};

// Even with an empty body the result is not empty, so ScriptedServer sends it.
inline std::string http_reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace bm::utility::gui::test

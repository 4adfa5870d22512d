#pragma once
// One accepted connection of the local API: reads its first bytes to tell HTTP/2 with
// prior knowledge from HTTP/1.1, then drives that protocol's session: reads, runs each
// ready request (at once, on its own loop for a route that answers later, or on a worker
// when its handler may wait), writes the replies and cuts the connection at the
// session's deadline or when a reply is not taken. Only while little output waits to be
// written does it take more from the session or start another request, so a client
// that does not read costs a small fixed amount. An exception in any step ends that
// connection alone.
// Each connection's work runs on its own strand of the server's connection threads.
#include <asio.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utility/api/protocol_session.h"
#include "utility/api/server_limits.h"

namespace bm::utility {

// What the connections share: the application and the threads.
struct ConnectionShared {
  const ApiContext& context;
  const std::vector<Route>& routes;
  const ServerLimits& limits;
  asio::thread_pool& workers;
  std::function<void(const void* connection)> forget;  // a connection has closed
};

class ApiConnection : public std::enable_shared_from_this<ApiConnection> {
 public:
  // The socket's executor is the connection's strand.
  ApiConnection(asio::ip::tcp::socket socket, ConnectionShared& shared);
  // Both may be called from any thread.
  void start();
  void close_soon();
  // No request is being handled and no reply written: it may give way to a new one.
  // Read from other threads: as of the connection's last step.
  bool displaceable() const { return displaceable_.load(std::memory_order_relaxed); }
  ServerClock::time_point waiting_since() const {
    return ServerClock::time_point(ServerClock::duration(waiting_since_.load(std::memory_order_relaxed)));
  }

 private:
  void close();
  // Runs one step of the connection's work; an exception ends the connection.
  template <class Step>
  void guarded(Step&& step);
  void failed(const char* what);
  std::size_t backlog() const { return writing_.size() + unwritten_.size(); }
  void read();
  void received(std::string_view bytes);
  void pump();
  void run(ProtocolSession::Ready ready);
  void write();
  void drain();
  void watch();
  void watch_hangup();
  ServerClock::time_point deadline() const;
  void publish_state();

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  ConnectionShared& shared_;
  std::unique_ptr<ProtocolSession> session_;  // chosen by the first bytes
  std::string first_bytes_;
  std::array<char, 16384> read_buffer_;
  std::string writing_, unwritten_;
  ServerClock::time_point accepted_ = ServerClock::now();
  ServerClock::time_point write_started_;
  ServerClock::time_point last_reply_ = accepted_;
  std::atomic<bool> displaceable_ = true;
  std::atomic<ServerClock::rep> waiting_since_ = accepted_.time_since_epoch().count();
  ServerClock::time_point timer_at_ = ServerClock::time_point::max();
  std::size_t drained_ = 0;
  bool reading_ = false, input_ended_ = false, draining_ = false, closed_ = false, watching_hangup_ = false;
};

}  // namespace bm::utility

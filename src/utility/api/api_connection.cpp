#include "utility/api/api_connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>

#include "utility/api/http1_session.h"
#include "utility/api/http2_session.h"

namespace bm::utility {
namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// After a reply that ends the connection, what the client still sends is read and
// dropped up to this much, so closing does not reset the connection under the reply.
constexpr std::size_t kMaxDrainBytes = 8 * 1024 * 1024;
// Output waiting to be written beyond which no more is produced and no further request
// is started.
constexpr std::size_t kOutputBound = 64 * 1024;

}  // namespace

ApiConnection::ApiConnection(asio::ip::tcp::socket socket, ConnectionShared& shared)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(shared) {}

void ApiConnection::start() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    asio::error_code ignored;
    self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    self->guarded([&] { self->pump(); });
  });
}

template <class Step>
void ApiConnection::guarded(Step&& step) {
  try {
    step();
  } catch (const std::exception& error) {
    failed(error.what());
  } catch (...) {
    failed("unknown exception");
  }
}

void ApiConnection::failed(const char* what) {
  std::fprintf(stderr, "Connection closed after an error: %s\n", what);
  close();
}

void ApiConnection::close_soon() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void ApiConnection::close() {
  if (closed_) return;
  closed_ = true;
  if (session_ != nullptr) session_->cancel_all();
  asio::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  shared_.forget(this);
}

void ApiConnection::publish_state() {
  displaceable_.store(!closed_ && writing_.empty() && (session_ == nullptr || session_->displaceable()),
                      std::memory_order_relaxed);
  waiting_since_.store(last_reply_.time_since_epoch().count(), std::memory_order_relaxed);
}

void ApiConnection::read() {
  if (reading_ || input_ended_ || closed_) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(read_buffer_), [self = shared_from_this()](asio::error_code error, std::size_t n) {
    self->reading_ = false;
    if (self->closed_) return;
    self->guarded([&] {
      if (error) {
        self->input_ended_ = true;
        if (self->draining_ || error != asio::error::eof) return self->close();
        if (self->session_ == nullptr) return self->close();
        self->session_->input_ended();
      } else {
        self->received(std::string_view(self->read_buffer_.data(), n));
      }
      self->pump();
    });
  });
}

void ApiConnection::received(std::string_view bytes) {
  if (draining_) {
    drained_ += bytes.size();
    if (drained_ > kMaxDrainBytes) close();
    return;
  }
  if (session_ != nullptr) return session_->receive(bytes);
  // The protocol is known once the bytes either hold the whole HTTP/2 preface or stop
  // matching it.
  first_bytes_ += bytes;
  std::size_t compared = std::min(first_bytes_.size(), kHttp2Preface.size());
  bool matches = std::string_view(first_bytes_).substr(0, compared) == kHttp2Preface.substr(0, compared);
  if (matches && compared < kHttp2Preface.size()) return;
  if (matches)
    session_ = std::make_unique<Http2Session>(shared_.context, shared_.routes, shared_.limits);
  else
    session_ = std::make_unique<Http1Session>(shared_.context, shared_.routes, shared_.limits);
  session_->receive(std::exchange(first_bytes_, std::string()));
}

void ApiConnection::run(ProtocolSession::Ready ready) {
  if (ready.exchange->answers_later()) {
    std::shared_ptr<ApiExchange> exchange = std::move(ready.exchange);
    exchange->run_later(socket_.get_executor(), [self = shared_from_this(), exchange, stream = ready.stream](ApiReply reply) {
      if (self->closed_) return;
      self->guarded([&] {
        self->session_->reply(stream, std::move(reply));
        self->pump();
      });
    });
    return;
  }
  if (!ready.exchange->waits()) {
    session_->reply(ready.stream, ready.exchange->run());
    return;
  }
  std::shared_ptr<ApiExchange> exchange = std::move(ready.exchange);
  asio::post(shared_.workers, [self = shared_from_this(), exchange, stream = ready.stream] {
    // An exception must not end the worker thread (and with it the process): it ends
    // the connection on the connection's own thread.
    std::exception_ptr error;
    std::optional<ApiReply> reply;
    try {
      reply = exchange->run();
    } catch (...) {
      error = std::current_exception();
    }
    asio::post(self->socket_.get_executor(), [self, stream, reply = std::move(reply), error]() mutable {
      if (self->closed_) return;
      self->guarded([&] {
        if (error) std::rethrow_exception(error);
        self->session_->reply(stream, std::move(*reply));
        self->pump();
      });
    });
  });
}

// Moves everything along after an event: runs what is ready, writes what is said,
// reads when the session wants more, ends a finished connection, re-arms the deadline.
void ApiConnection::pump() {
  if (closed_) return;
  // Back-pressure: output is taken and requests started only while little is unwritten;
  // a reply the client does not take holds up the rest of its connection.
  while (session_ != nullptr && !draining_ && backlog() < kOutputBound) {
    unwritten_ += session_->take_output(kOutputBound - backlog());
    if (backlog() >= kOutputBound) break;
    auto ready = session_->take_ready();
    if (!ready) break;
    run(std::move(*ready));
  }
  write();
  if (closed_) return;
  if (session_ != nullptr && session_->finished() && !draining_ && writing_.empty() && unwritten_.empty()) drain();
  if (closed_) return;
  if (draining_ || session_ == nullptr || session_->wants_input())
    read();
  else if (!session_->displaceable())
    watch_hangup();
  watch();
  publish_state();
}

void ApiConnection::write() {
  if (!writing_.empty() || unwritten_.empty()) return;
  writing_ = std::exchange(unwritten_, std::string());
  write_started_ = ServerClock::now();
  asio::async_write(socket_, asio::buffer(writing_), [self = shared_from_this()](asio::error_code error, std::size_t) {
    if (self->closed_) return;
    if (error) return self->close();
    self->writing_.clear();
    self->last_reply_ = ServerClock::now();
    self->guarded([&] { self->pump(); });
  });
}

// The connection ends after its last reply: no more is sent, and what the client still
// sends is dropped until it closes its side, so the reply is not lost to a reset.
void ApiConnection::drain() {
  draining_ = true;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (input_ended_) close();
}

// While a request is handled the session reads nothing, so a client that resets the
// connection meanwhile is noticed here and the request's work cancelled. The end of the
// client's input is left alone: it may be a half-close that still waits for the reply.
void ApiConnection::watch_hangup() {
  if (watching_hangup_ || reading_ || input_ended_ || closed_) return;
  watching_hangup_ = true;
  socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](asio::error_code error) {
    self->watching_hangup_ = false;
    if (error || self->closed_) return;
    self->guarded([&] {
      char byte;
      ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return self->close();
      // Bytes waiting or the input's end: not looked at again until the session reads.
      if (n < 0) self->watch_hangup();
    });
  });
}

ServerClock::time_point ApiConnection::deadline() const {
  if (draining_) return last_reply_ + shared_.limits.idle_time;
  auto deadline = session_ != nullptr ? session_->deadline() : accepted_ + shared_.limits.idle_time;
  if (!writing_.empty()) deadline = std::min(deadline, write_started_ + shared_.limits.write_time);
  return deadline;
}

// One timer per connection, moved only when the deadline comes sooner than it is set
// for; when it fires late deadlines are looked at again.
void ApiConnection::watch() {
  auto due = deadline();
  if (due >= timer_at_) return;
  timer_at_ = due;
  timer_.expires_at(due);
  timer_.async_wait([self = shared_from_this()](asio::error_code error) {
    if (error || self->closed_) return;
    self->timer_at_ = ServerClock::time_point::max();
    if (self->deadline() <= ServerClock::now()) return self->close();
    self->guarded([&] { self->watch(); });
  });
}

}  // namespace bm::utility

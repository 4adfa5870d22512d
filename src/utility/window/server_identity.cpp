/*
 * Asks the listener for its proof over a plain socket and compares the answer with the expected
 * one. Each attempt opens a new connection, sends the request, reads until the peer closes and
 * extracts the body. A failure at any of these stages becomes nullopt, which the outer loop
 * retries; a body that was extracted decides the result at once.
 */
#include "utility/window/server_identity.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <thread>

#include "common/utf8.h"
#include "utility/api/session_token.h"

namespace bm::utility::gui {
namespace {

// A proof is 64 characters; a reply far larger than that is not the server's.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// The three seconds limit each single send or receive, not the whole exchange. Without them a
// listener that accepts and stays silent would block the launcher for good.
bool set_time_limits(int fd) {
  const timeval limit{3, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would by
    // default end the process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_to_end(int fd) {
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The peer's close marks the end of the reply, which is why the request asks for "Connection:
    // close"; no length header is read.
    if (n == 0) return reply;
    reply.append(buffer, static_cast<std::size_t>(n));
    // Tested after each append, so the text can pass the limit by at most one buffer before it is
    // dropped.
    if (reply.size() > kMaxReplyBytes) return std::nullopt;
  }
}

std::optional<std::string> ask_once(std::uint16_t port, std::string_view request) {
  auto socket = connect_loopback(port);
  if (!socket || !set_time_limits(socket->get()) || !send_all(socket->get(), request)) return std::nullopt;
  auto reply = read_to_end(socket->get());
  if (!reply) return std::nullopt;
  return handshake_reply_body(*reply);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::string handshake_request(std::string_view nonce, std::uint16_t port) {
  return fmt::format("GET /handshake?nonce={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", nonce,
                     port);
}

std::optional<std::string> handshake_reply_body(std::string_view reply) {
  if (!is_valid_utf8(reply)) return std::nullopt;
  const auto blank = reply.find("\r\n\r\n");
  // The status is looked for only in the part before the blank line, and a reply cut off before
  // that line counts as no answer.
  if (blank == std::string_view::npos || !reply.substr(0, blank).starts_with("HTTP/1.1 200")) return std::nullopt;
  return std::string(trim(reply.substr(blank + 4)));
}

bool proofs_match(std::string_view received, std::string_view expected) {
  // An empty expected proof is refused first, so that an empty body cannot pass as a match.
  return !expected.empty() && same_secret(received, expected);
}

ServerIdentity check_server_identity(std::uint16_t port, std::string_view nonce, std::string_view expected_proof,
                                     Attempts attempts) {
  const std::string request = handshake_request(nonce, port);
  for (int attempt = 0; attempt < attempts.count; ++attempt) {
    if (auto body = ask_once(port, request))
      return proofs_match(*body, expected_proof) ? ServerIdentity::verified : ServerIdentity::impostor;
    // With the defaults, ten failed attempts add 10 x 200 ms = 2 s of pauses to the time the
    // attempts themselves take.
    std::this_thread::sleep_for(attempts.pause);
  }
  return ServerIdentity::no_answer;
}

}  // namespace bm::utility::gui

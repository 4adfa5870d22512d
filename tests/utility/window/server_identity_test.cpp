/*
 * Covers the check that the process on a port knows the session token, from its text parts up to
 * real connections. The parts are the request's wording, the extraction of the body from a raw
 * reply and the comparison of proofs. check_server_identity is then run against a ScriptedServer,
 * where the number of requests shows which outcomes are retried, and against a port without a
 * listener.
 */
#include "utility/window/server_identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utility/api/handshake_proof.h"
#include "utility/window/support/scripted_server.h"

namespace bm::utility::gui {
namespace {

using test::http_reply;
using test::ScriptedServer;

TEST(ServerIdentity, reply_body_only_from_a_complete_200_reply) {
  struct Case {
    std::string name;
    std::string reply;
    // An empty string and nullopt are different results: the first is an answer with nothing in
    // it, the second is no usable answer.
    std::optional<std::string> body;
  };
  // In "trimmed" the head ends at the first blank line, leaving " \r\nabc\n\t ", and stripping
  // white space at both ends gives "abc". White space inside the body stays, as the case with two
  // blank lines shows.
  const std::vector<Case> cases = {
      {"plain", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nabc", "abc"},
      {"trimmed", "HTTP/1.1 200 OK\r\n\r\n \r\nabc\n\t ", "abc"},
      {"empty body", "HTTP/1.1 200 OK\r\n\r\n", ""},
      {"only the first blank line splits", "HTTP/1.1 200 OK\r\n\r\nab\r\n\r\ncd", "ab\r\n\r\ncd"},
      {"other status", "HTTP/1.1 404 Not Found\r\n\r\nabc", std::nullopt},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nabc", std::nullopt},
      {"no blank line", "HTTP/1.1 200 OK\r\nabc", std::nullopt},
      {"bare line feeds", "HTTP/1.1 200 OK\n\nabc", std::nullopt},
      {"not UTF-8", "HTTP/1.1 200 OK\r\n\r\nab\xff", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(handshake_reply_body(c.reply), c.body) << c.name;
}

TEST(ServerIdentity, proofs_match_only_when_equal_and_not_empty) {
  const std::string proof(64, 'a');
  EXPECT_TRUE(proofs_match(proof, proof));
  EXPECT_FALSE(proofs_match(std::string(63, 'a') + "b", proof));
  EXPECT_FALSE(proofs_match(std::string(63, 'a'), proof));
  EXPECT_FALSE(proofs_match(proof + "a", proof));
  EXPECT_FALSE(proofs_match("", proof));
  // Two empty strings are equal but still refused, so an empty expected proof cannot be met by an
  // empty reply.
  EXPECT_FALSE(proofs_match("", ""));
}

// A reply with the wrong proof ends the check at the first answer; only failures to get
// an answer are tried again.
TEST(ServerIdentity, answers_against_a_real_socket) {
  const std::string token(64, '7');
  const std::string nonce(64, 'c');
  struct Case {
    std::string name;
    std::function<std::string(std::uint16_t port)> body;  // nullptr: close without answering
    std::string status;
    ServerIdentity want;
    int requests;
  };
  // The port is part of the proof, so the proof for port + 1 counts as wrong even with the right
  // token and nonce.
  auto right = [&](std::uint16_t port) { return handshake_proof(token, nonce, port); };
  const std::vector<Case> cases = {
      {"right proof with a line break", [&](auto port) { return right(port) + "\r\n"; }, "200 OK",
       ServerIdentity::verified, 1},
      {"wrong proof", [&](auto port) { return handshake_proof(token, nonce, port + 1); }, "200 OK",
       ServerIdentity::impostor, 1},
      {"proof one character short", [&](auto port) { return right(port).substr(1); }, "200 OK",
       ServerIdentity::impostor, 1},
      {"empty proof", [](auto) { return std::string(); }, "200 OK", ServerIdentity::impostor, 1},
      {"other status", [&](auto port) { return right(port); }, "500 Internal Server Error", ServerIdentity::no_answer,
       4},
      {"connection closed without a reply", nullptr, "", ServerIdentity::no_answer, 4},
  };
  for (const auto& c : cases) {
    // The reply function captures this variable by reference. It is filled in once the server has
    // its port, before the check below sends the first request.
    std::uint16_t port = 0;
    ScriptedServer server([&](const std::string&) { return c.body ? http_reply(c.status, c.body(port)) : ""; });
    port = server.port();
    // Up to 4 attempts, 5 ms apart. A 200 reply settles the matter at the first one, while a 500
    // or a closed connection uses up all 4, even when the body of the 500 holds the right proof.
    EXPECT_EQ(check_server_identity(port, nonce, right(port), {4, std::chrono::milliseconds(5)}), c.want) << c.name;
    EXPECT_EQ(server.requests(), c.requests) << c.name;
    EXPECT_EQ(server.last_request(), handshake_request(nonce, port)) << c.name;
  }
}

TEST(ServerIdentity, request_names_the_nonce_and_the_port) {
  EXPECT_EQ(handshake_request("ab12", 50123),
            "GET /handshake?nonce=ab12 HTTP/1.1\r\nHost: 127.0.0.1:50123\r\nConnection: close\r\n\r\n");
}

TEST(ServerIdentity, nobody_listening_is_no_answer_after_every_attempt) {
  // The port is picked but nothing listens on it, so connections are refused at once and the time
  // measured below is nearly all pauses.
  auto port = pick_free_port();
  ASSERT_TRUE(port.has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_server_identity(*port, "n", "p", {3, std::chrono::milliseconds(30)}), ServerIdentity::no_answer);
  // 3 attempts with 30 ms each make 90 ms, so a pause follows the last attempt too; pauses between
  // attempts alone would give 60 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

}  // namespace
}  // namespace bm::utility::gui

#pragma once
// Proving that the process on the port is the server this launcher started: it must
// answer GET /handshake with the proof that only a holder of the session token can make.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utility/window/local_port.h"

namespace bm::utility::gui {

inline constexpr Attempts kIdentityRetry{10, std::chrono::milliseconds(200)};

std::string handshake_request(std::string_view nonce, std::uint16_t port);

// The trimmed body of a complete reply that is UTF-8 and has status "HTTP/1.1 200";
// nullopt for anything else, which is worth another attempt.
std::optional<std::string> handshake_reply_body(std::string_view reply);

// Equal, non-empty texts, compared in a time that does not depend on their bytes.
bool proofs_match(std::string_view received, std::string_view expected);

enum class ServerIdentity {
  verified,
  impostor,   // an answer with the wrong proof: no further attempts
  no_answer,  // every attempt failed
};

ServerIdentity check_server_identity(std::uint16_t port, std::string_view nonce, std::string_view expected_proof,
                                     Attempts attempts = kIdentityRetry);

}  // namespace bm::utility::gui

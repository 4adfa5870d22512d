#pragma once
// The server's proof that it holds the session token, without revealing it: the
// lower-case hex HMAC-SHA256, under the token, of the nonce, ":" and the port.
#include <cstdint>
#include <string>
#include <string_view>

namespace bm::utility {

std::string handshake_proof(std::string_view token, std::string_view nonce, std::uint16_t port);

// 32 to 128 characters, each a hex digit of either case.
bool is_valid_nonce(std::string_view nonce);

}  // namespace bm::utility

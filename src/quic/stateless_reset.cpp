/*
 * Computes reset tokens with HKDF-SHA256 instead of storing them per connection.
 */
#include "quic/stateless_reset.h"

#include <cstring>

#include "common/crypto.h"

namespace bm::quic {

Result<StatelessResetToken> stateless_reset_token(std::string_view secret, const ngtcp2_cid& id) {
  // Secret, label and ID all shape the token: changing the label would invalidate tokens peers
  // already hold.
  auto derived = hkdf_sha256(secret, "brindlemoors stateless reset",
                             std::string_view(reinterpret_cast<const char*>(id.data), id.datalen),
                             NGTCP2_STATELESS_RESET_TOKENLEN);
  if (!derived) return std::unexpected(derived.error());
  StatelessResetToken token;
  std::memcpy(token.data(), derived->data(), token.size());
  return token;
}

}  // namespace bm::quic

#pragma once
// Stateless reset tokens (RFC 9000, 10.3): derived from a server's secret and the
// connection ID, so a server started again with the same secret can still prove that
// a connection it no longer knows is gone.
#include <array>
#include <cstdint>
#include <string_view>

#include <ngtcp2/ngtcp2.h>

#include "common/error.h"

namespace bm::quic {

using StatelessResetToken = std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;

Result<StatelessResetToken> stateless_reset_token(std::string_view secret, const ngtcp2_cid& id);

}  // namespace bm::quic

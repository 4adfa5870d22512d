#pragma once
// The routes outside "/api/": the handshake proof, the page entry that trades the
// session token for the cookie, and the embedded web assets.
#include "utility/api/api_routes.h"

namespace bm::utility {

// GET /handshake?nonce=...: the proof for this server's token and port.
ApiReply handshake(const ApiRequest& request, const ApiContext& context);
// GET /: with ?token=, the session cookie and a redirect to "/"; without, the start page.
ApiReply serve_index(const ApiRequest& request, const ApiContext& context);
// GET of any other path: the asset of that name, else the start page.
ApiReply serve_embedded(const ApiRequest& request, const ApiContext& context);

}  // namespace bm::utility

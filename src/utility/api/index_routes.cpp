/*
 * Answers the requests that lie outside the API by handing out the embedded web page and starting
 * a session. A page load carrying the right token gets the session cookie and a redirect to "/",
 * which arrives back without a token and so receives the start page. The handshake ties a caller's
 * nonce to this server's token and port. Query fields are read before anything else, and a failure
 * there becomes a 400.
 */
#include "utility/api/index_routes.h"

#include <fmt/format.h>

#include "utility/api/asset_table.h"
#include "utility/api/handshake_proof.h"
#include "utility/api/query_reader.h"
#include "utility/api/request_check.h"
#include "utility/api/session_token.h"

namespace bm::utility {
namespace {

ApiReply query_error(const Error& error) {
  return ApiReply::text(400, fmt::format("Query deserialize error: {}", error.message));
}

ApiReply start_page() {
  const FrontendAsset* page = FrontendAssets::get("index.html");
  if (page == nullptr) return ApiReply::text(404, "Not Found");
  return {200, "text/html", std::string(page->contents), {}};
}

}  // namespace

ApiReply handshake(const ApiRequest& request, const ApiContext& context) {
  auto query = read_query(request.query, {{"nonce", true}});
  if (!query) return query_error(query.error());
  const std::string& nonce = query->at("nonce");
  if (!is_valid_nonce(nonce)) return ApiReply::text(400, "Invalid nonce");
  return ApiReply::text(200, handshake_proof(context.token, nonce, context.port));
}

ApiReply serve_index(const ApiRequest& request, const ApiContext& context) {
  auto query = read_query(request.query, {{"token", false}});
  if (!query) return query_error(query.error());
  auto token = query->find("token");
  if (token == query->end()) return start_page();
  // An empty token counts as given and is compared, so `/?token=` does not fall through to the
  // start page.
  if (!same_secret(token->second, context.token)) return ApiReply::text(401, "Unauthorized");
  ApiReply reply = ApiReply::empty(302);
  reply.headers.emplace_back("Location", "/");
  reply.headers.emplace_back("Set-Cookie",
                             fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kSessionCookieName, context.token));
  return reply;
}

ApiReply serve_embedded(const ApiRequest& request, const ApiContext&) {
  std::string_view name = request.path.substr(1);
  if (name.empty()) name = "index.html";
  const FrontendAsset* asset = FrontendAssets::get(name);
  // An unknown name gets the start page with status 200; a 404 results only when index.html is
  // absent too.
  if (asset == nullptr) return start_page();
  return {200, std::string(content_type_for(asset->name)), std::string(asset->contents), {}};
}

}  // namespace bm::utility

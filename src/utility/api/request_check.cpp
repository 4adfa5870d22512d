#include "utility/api/request_check.h"

#include "utility/api/session_token.h"

namespace bm::utility {
namespace {

bool is_visible_text(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

ApiReply forbidden() { return ApiReply::text(403, "Forbidden"); }

// The host name of a Host value: the part before the last ":" (the port plays no part).
std::string_view host_name(std::string_view host) {
  auto colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool is_loopback_name(std::string_view name) { return name == "127.0.0.1" || name == "localhost"; }

std::optional<ApiReply> ambiguous_host(const CheckedRequest& request) {
  if (request.host_headers > 1) return ApiReply::text(400, "Bad Request: more than one Host header");
  if (request.host && request.host->find('@') != std::string_view::npos)
    return ApiReply::text(400, "Bad Request: user information in the Host header");
  if (request.target_authority && (request.target_authority->find('@') != std::string_view::npos ||
                                   !is_loopback_name(host_name(*request.target_authority))))
    return ApiReply::text(400, "Bad Request: the request target names another host");
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> find_cookie(const std::vector<std::string_view>& cookie_headers,
                                            std::string_view name) {
  for (std::string_view header : cookie_headers) {
    while (!header.empty()) {
      auto semicolon = header.find(';');
      std::string_view pair = trim_blanks(header.substr(0, semicolon));
      header = semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim_blanks(pair.substr(0, eq)) == name) return trim_blanks(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::optional<ApiReply> check_request(const CheckedRequest& request, std::string_view token) {
  if (auto refusal = ambiguous_host(request)) return refusal;
  std::string_view host = request.host && is_visible_text(*request.host) ? *request.host : std::string_view();
  if (!is_loopback_name(host_name(host))) return forbidden();

  if (request.origin) {
    std::string_view origin = *request.origin;
    if (!is_visible_text(origin) || !origin.starts_with("http://") || origin.substr(7) != host) return forbidden();
  }

  if (!request.path.starts_with("/api/")) return std::nullopt;
  auto cookie = find_cookie(request.cookie_headers, kSessionCookieName);
  if (!cookie || !same_secret(*cookie, token)) return ApiReply::json(401, R"({"error":"Unauthorized","success":false})");
  return std::nullopt;
}

}  // namespace bm::utility

#include "utility/api/reply_fields.h"

#include <fmt/format.h>

#include "common/http_status.h"

namespace bm::utility {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

}  // namespace

std::vector<std::pair<std::string, std::string>> reply_fields(const ApiReply& reply) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (!reply.content_type.empty()) fields.emplace_back("Content-Type", reply.content_type);
  fields.emplace_back("Content-Length", std::to_string(reply.body.size()));
  fields.emplace_back("X-Content-Type-Options", "nosniff");
  if (reply.content_type == "text/html") fields.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  fields.insert(fields.end(), reply.headers.begin(), reply.headers.end());
  return fields;
}

std::string http1_reply_head(const ApiReply& reply, bool close) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, http_reason_phrase(reply.status));
  for (const auto& [name, value] : reply_fields(reply)) head += fmt::format("{}: {}\r\n", name, value);
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace bm::utility

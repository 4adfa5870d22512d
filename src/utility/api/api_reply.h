#pragma once
// A reply of the local API as the handlers build it, before it goes on the wire, and the
// two outcome bodies every route shares.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace bm::utility {

struct ApiReply {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static ApiReply text(int status, std::string body) { return {status, "text/plain", std::move(body), {}}; }
  static ApiReply json(int status, std::string body) { return {status, "application/json", std::move(body), {}}; }
  static ApiReply empty(int status) { return {status, "", "", {}}; }
};

// Compact JSON with the members in the order they were added.
ApiReply json_reply(int status, const nlohmann::ordered_json& value);
// {"success":true,"message":...}
ApiReply success_reply(std::string_view message);
// {"success":false,"error":...}
ApiReply error_reply(int status, std::string_view error);

}  // namespace bm::utility

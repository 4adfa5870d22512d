/*
 * Builds and checks the header fields that open a WebTransport session, on both sides of the
 * exchange. The client's request fields are what the server's parser looks for, and the server's
 * status field is what the client reads back. Parsing works on already decoded fields and reports
 * the first problem it meets.
 */
#include "webtransport/connect_request.h"

#include <algorithm>

#include <fmt/format.h>

namespace bm::webtransport {
namespace {

// Returns the first match when a name repeats, or null when there is none. The pointer refers into
// fields, so it must not outlive them.
const std::string* find_field(const HeaderFields& fields, std::string_view name) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const HeaderField& f) { return f.name == name; });
  return it == fields.end() ? nullptr : &it->value;
}

}  // namespace

HeaderFields connect_request_fields(const SessionUrl& url, const std::string& origin) {
  return {
      {":scheme", "https"},
      {":method", "CONNECT"},
      {":authority", url.authority()},
      {":path", url.path},
      {":protocol", "webtransport"},
      {"sec-webtransport-http3-draft02", "1"},
      {"origin", origin},
  };
}

Result<SessionRequestInfo> parse_connect_request(const HeaderFields& fields) {
  auto expect = [&](std::string_view name, std::string_view want) -> Result<> {
    const std::string* value = find_field(fields, name);
    if (!value) return fail(fmt::format("request has no {}", name));
    if (*value != want) return fail(fmt::format("request has {} {}", name, *value));
    return {};
  };
  // These three must match exactly, including case; a missing field and a wrong value give
  // different errors.
  for (auto [name, want] : {std::pair<std::string_view, std::string_view>{":method", "CONNECT"},
                            {":protocol", "webtransport"},
                            {":scheme", "https"}}) {
    if (auto ok = expect(name, want); !ok) return std::unexpected(ok.error());
  }
  const std::string* authority = find_field(fields, ":authority");
  const std::string* path = find_field(fields, ":path");
  if (!authority || authority->empty()) return fail("request has no :authority");
  if (!path || path->empty()) return fail("request has no :path");
  // A missing origin is no error here: it becomes an empty string, just like an origin sent empty.
  const std::string* origin = find_field(fields, "origin");
  return SessionRequestInfo{*authority, *path, origin ? *origin : std::string{}, fields};
}

HeaderFields response_fields(int status) { return {{":status", std::to_string(status)}}; }

Result<int> parse_response_status(const HeaderFields& fields) {
  const std::string* status = find_field(fields, ":status");
  if (!status) return fail("answer has no :status");
  // Three ASCII digits keep std::stoi from throwing. The range is left to the caller: "099" passes
  // as 99.
  if (status->size() != 3 || !std::all_of(status->begin(), status->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(fmt::format("answer has :status {}", *status));
  }
  return std::stoi(*status);
}

}  // namespace bm::webtransport

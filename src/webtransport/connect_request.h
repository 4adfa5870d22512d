#pragma once
// The extended CONNECT request that opens a WebTransport session, and its answer.
#include <string>

#include "common/error.h"
#include "webtransport/qpack.h"
#include "webtransport/session_url.h"

namespace bm::webtransport {

// The request's fields in the order browsers send them.
HeaderFields connect_request_fields(const SessionUrl& url, const std::string& origin);

// What a server learns from a session request.
struct SessionRequestInfo {
  std::string authority;
  std::string path;
  std::string origin;  // empty when the request carries none
  HeaderFields fields;
};

// Checks that fields form a WebTransport extended CONNECT; the error says what is wrong.
Result<SessionRequestInfo> parse_connect_request(const HeaderFields& fields);

HeaderFields response_fields(int status);

// The :status of an answer; an error when there is none or it is not three digits.
Result<int> parse_response_status(const HeaderFields& fields);

}  // namespace bm::webtransport

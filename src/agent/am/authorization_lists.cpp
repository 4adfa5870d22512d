/*
 * Asks the Authorization Manager for the edge list or the channel-authorization list and hands
 * back the parsed vector, or nothing on failure. Both public functions pass get_list a request,
 * the words for the log lines and a parser; get_list has fetch_list run the exchange and then
 * parses the body. Each failure is logged where it is found, so callers only test for a value. No
 * state is kept between calls.
 */
#include "agent/am/authorization_lists.h"

#include <fmt/format.h>

#include "agent/am/am_client.h"
#include "agent/am/am_requests.h"
#include "agent/am/list_replies.h"
#include "agent/base/agent_log.h"

namespace bm::agent {
namespace {

// Two wordings are needed because the token failure names the list in another form: "edges" in the
// other lines, but "Failed to obtain token for edge list retrieval".
struct ListRequest {
  const char* what;        // "edges" / "channel authorizations", in the log lines
  const char* token_what;  // "edge list" / "channel authorization"
};

// Sends the request; the reply body on a 2xx status, else nothing (logged).
std::optional<std::string> fetch_list(const EndRegistrationManager& store, const std::string& endpoint,
                                      AmRequest request, const ListRequest& names, NetworkTimeouts timeouts) {
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Getting {} from Authorization Manager at {}", names.what,
            request.http.url);
  auto client = build_authenticated_client(store, timeouts);
  if (!client) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Error retrieving {} from Authorization Manager: {}", names.what,
              client.error().message);
    return std::nullopt;
  }
  auto reply = send_am_request(*client, endpoint, std::move(request));
  if (!reply) {
    // A missing token has its own message, which leaves out the error text; other failures of the
    // exchange log that text.
    if (reply.error().kind == AmFailure::Kind::NoToken) {
      AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to obtain token for {} retrieval", names.token_what);
    } else {
      AGENT_LOG(BaseWebTransport, Error, kDirNone, "Error retrieving {} from Authorization Manager: {}", names.what,
                reply.error().text);
    }
    return std::nullopt;
  }
  if (!reply->success()) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to retrieve {} from Authorization Manager: {}", names.what,
              reply->status_text());
    return std::nullopt;
  }
  // The body is a member, not a local, so without the move it would be copied into the optional.
  return std::move(reply->body);
}

// The list of the reply, or nothing when the request or the reply failed (logged).
template <class T>
std::optional<std::vector<T>> get_list(const EndRegistrationManager& store, const std::string& endpoint,
                                       AmRequest request, const ListRequest& names,
                                       Result<std::vector<T>> (*parse)(std::string_view body),
                                       NetworkTimeouts timeouts) {
  auto body = fetch_list(store, endpoint, std::move(request), names, timeouts);
  if (!body) return std::nullopt;
  auto list = parse(*body);
  // A body the parser rejects gives no list at all, which callers can tell from a present but
  // empty one.
  if (!list) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Error retrieving {} from Authorization Manager: {}", names.what,
              list.error().message);
    return std::nullopt;
  }
  return std::move(*list);
}

}  // namespace

std::optional<std::vector<EdgeInfo>> get_edges(const EndRegistrationManager& store, const std::string& endpoint,
                                               NetworkTimeouts timeouts) {
  // T is deduced from the parser; the braced names are a temporary that lives until get_list
  // returns.
  return get_list(store, endpoint, edges_request(endpoint), {"edges", "edge list"}, parse_edges_response, timeouts);
}

std::optional<std::vector<ChannelAuthorization>> get_channel_authorizations(const EndRegistrationManager& store,
                                                                            const std::string& endpoint,
                                                                            NetworkTimeouts timeouts) {
  return get_list(store, endpoint, channel_authorizations_request(endpoint),
                  {"channel authorizations", "channel authorization"}, parse_channel_authorizations_response,
                  timeouts);
}

}  // namespace bm::agent

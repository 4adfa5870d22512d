/*
 * The constructor settles from the head which way a request goes, and run() turns that choice into
 * a reply. A refusal waits in early_reply_ and wins over everything else; without a body collector
 * run() goes through dispatch(), otherwise it decodes the body and calls the handler itself.
 * feed() is for Next::read_body alone, because body_ is null in the other cases.
 */
#include "utility/api/api_exchange.h"

#include <fmt/format.h>

#include "utility/api/json_record.h"
#include "utility/api/request_check.h"

namespace bm::utility {

// server_stop_ is the last member, so cancel_ exists when it is copied; if the server is already
// stopping, the callback runs inside this constructor.
ApiExchange::ApiExchange(const ApiContext& context, const std::vector<Route>& routes, const RequestHead& head)
    : context_(context),
      routes_(routes),
      method_(head.method),
      target_(normalise_request_target(head.target)),
      server_stop_(context.stopping, RequestStop{cancel_}) {
  auto hosts = head.all("host");
  CheckedRequest checked{head.header("host"), head.header("origin"), target_.path, head.all("cookie"), hosts.size(),
                         target_.authority};
  if (auto refusal = check_request(checked, context.token)) {
    next_ = Next::reply;
    early_reply_ = std::move(refusal);
    return;
  }
  if (method_ != "GET" && method_ != "POST" && method_ != "PUT") {
    next_ = Next::reply;
    early_reply_ = ApiReply::empty(404);  // HEAD, OPTIONS and every other method
    return;
  }
  route_ = find_route(routes, method_, target_.path);
  // With no matching route, route_ stays null and run() leaves the asset or 404 answer to
  // dispatch().
  if (route_ == nullptr || !route_->body) return;  // Next::run

  // A body route. Without a length or chunks the body's end could only be the
  // connection's end: refuse at once rather than wait for it.
  std::optional<ApiReply> refusal;
  if (!head.length_known) {
    refusal = ApiReply::text(411, "Length Required: send the body with a Content-Length or chunked");
  } else {
    refusal = check_json_body_headers(head.header("content-type"), head.header("content-length"));
  }
  auto coding = content_coding(head.header("content-encoding").value_or(""));
  // The first refusal stands: a body without a length gets 411 even when its coding is unsupported
  // too.
  if (!refusal && !coding)
    refusal = ApiReply::text(415, fmt::format("Unsupported Content-Encoding: {}", *head.header("content-encoding")));
  if (refusal) {
    next_ = Next::reply;
    early_reply_ = std::move(refusal);
    return;
  }
  next_ = Next::read_body;
  body_ = std::make_unique<BodyCollector>(*coding);
  auto expect = head.header("expect");
  wants_continue_ = head.body_follows && expect && same_text_ignoring_case(*expect, "100-continue");
}

ApiRequest ApiExchange::request(nlohmann::json body) const {
  return ApiRequest{method_, target_.path, target_.query, std::move(body), cancel_.get_token()};
}

bool ApiExchange::waits() const { return route_ != nullptr && route_->pace == HandlerPace::may_wait; }

bool ApiExchange::answers_later() const { return !early_reply_ && route_ != nullptr && route_->later; }

void ApiExchange::run_later(const asio::any_io_executor& executor, ReplySink reply) {
  // Valid only after answers_later() returned true: route_ is not checked here, and calling an
  // empty later would throw.
  route_->later(request({}), context_, executor, std::move(reply));
}

ApiReply ApiExchange::run() {
  // Moves the answer out, so run() serves one call.
  if (early_reply_) return std::move(*early_reply_);
  if (!body_) return dispatch(routes_, request({}), context_);
  if (auto refusal = body_->finish()) return std::move(*refusal);
  auto record = read_json_record(body_->body(), *route_->body);
  if (!record) return ApiReply::text(400, fmt::format("Json deserialize error: {}", record.error().message));
  return route_->handler(request(std::move(*record)), context_);
}

}  // namespace bm::utility

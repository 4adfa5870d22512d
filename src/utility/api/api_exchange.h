#pragma once
// One request of the local API from its head to its reply, whatever protocol carried it:
// the request check and the framing rules decide on the head, before any body is read;
// a JSON body route then collects and decodes its body under the cap; the route runs.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "utility/api/api_context.h"
#include "utility/api/api_reply.h"
#include "utility/api/api_routes.h"
#include "utility/api/body_reader.h"
#include "utility/api/request_head.h"
#include "utility/api/request_path.h"

namespace bm::utility {

class ApiExchange {
 public:
  enum class Next {
    reply,      // answered by the head alone (run() gives the answer); the body is not read
    run,        // run() now; the body, if any, is not read
    read_body,  // feed() the body, then run()
  };

  ApiExchange(const ApiContext& context, const std::vector<Route>& routes, const RequestHead& head);

  Next next() const { return next_; }
  // The client waits for "100 Continue" before it sends the body.
  bool wants_continue() const { return wants_continue_; }
  // False once the body is refused: stop feeding, run() answers the refusal.
  bool feed(std::string_view chunk) { return body_->feed(chunk); }
  // Whether run() may wait on something outside the process (a socket, a child process,
  // the network), so it belongs on a worker thread rather than the connections' thread.
  bool waits() const;
  // Whether the route answers later through run_later() rather than run().
  bool answers_later() const;
  void run_later(const asio::any_io_executor& executor, ReplySink reply);
  // The reply: the refusal decided by the head, or the route's reply; for a body route,
  // once the body is complete (or refused).
  ApiReply run();
  // Cancels the work of run() (or of the route that answers later) from any thread:
  // the session stops it when the request's stream is reset or its connection closes,
  // and the server's stop does too. Handlers see it as ApiRequest::cancelled; copies
  // share it.
  std::stop_source canceller() const { return cancel_; }

 private:
  ApiRequest request(nlohmann::json body) const;

  struct RequestStop {
    mutable std::stop_source source;
    void operator()() const { source.request_stop(); }
  };

  const ApiContext& context_;
  const std::vector<Route>& routes_;
  std::string method_;
  RequestTarget target_;
  const Route* route_ = nullptr;
  Next next_ = Next::run;
  std::optional<ApiReply> early_reply_;
  bool wants_continue_ = false;
  std::unique_ptr<BodyCollector> body_;
  std::stop_source cancel_;
  std::stop_callback<RequestStop> server_stop_;
};

}  // namespace bm::utility

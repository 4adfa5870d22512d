#pragma once
// The route table of the local API: each route is bound to one method and one path;
// a GET that no route names ends at the embedded assets, any other unmatched request
// gets an empty 404.
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "utility/api/api_context.h"
#include "utility/api/api_reply.h"
#include "utility/api/json_record.h"

namespace bm::utility {

struct ApiRequest {
  std::string_view method;
  std::string_view path;   // normalised
  std::string_view query;  // raw
  nlohmann::json body;     // the record, for routes that read one
  // Stopped when the requester is gone (its stream reset, its connection closed) or the
  // server stops: a handler that waits on a child or the network gives up then.
  std::stop_token cancelled;
};

using RouteHandler = std::function<ApiReply(const ApiRequest&, const ApiContext&)>;
// A handler that answers later without blocking: it starts its work on the executor of
// the request's connection and hands the reply to the sink there. What it needs of the
// request it copies before it returns.
using ReplySink = std::function<void(ApiReply)>;
using LaterRouteHandler =
    std::function<void(const ApiRequest&, const ApiContext&, const asio::any_io_executor&, ReplySink)>;

// Whether a handler may wait on something outside the process (a socket, a file, a child
// process, the network); those run on worker threads, the others where the request arrived.
enum class HandlerPace { may_wait, at_once };

struct Route {
  std::string_view method;
  std::string_view path;
  std::optional<RecordSpec> body;  // routes that read a JSON body
  RouteHandler handler;
  HandlerPace pace = HandlerPace::may_wait;
  LaterRouteHandler later;  // set instead of handler for a route that answers later
};

// Every route of the API in registration order.
const std::vector<Route>& api_routes();

// The route bound to this method and path, or nullptr.
const Route* find_route(const std::vector<Route>& routes, std::string_view method, std::string_view path);

// Runs the request through the table (a route that answers later is not run here): its route, else the assets for a GET, else an
// empty 404 (both answered at once). Body routes are given their record in request.body.
ApiReply dispatch(const std::vector<Route>& routes, const ApiRequest& request, const ApiContext& context);

}  // namespace bm::utility

/*
 * Implements the public client and server endpoints as thin handles over a shared EndpointCore,
 * which holds the socket and the strand. Creation checks the configuration, opens the core and
 * posts the start of receiving to its strand. Connecting resolves the address first and then
 * starts a handshake on the strand, while accepting takes a finished connection from the core or
 * queues a waiter there. The coroutines suspend until the completion handed to the strand work
 * fires. Destroying either handle closes its core, and with it the connections.
 */
#include "quic/endpoint.h"

#include <charconv>

#include <fmt/format.h>

#include "quic/connection_state.h"
#include "quic/endpoint_core.h"

namespace bm::quic {
namespace {

struct UrlTarget {
  std::string host;
  std::uint16_t port = 443;
};

Result<UrlTarget> parse_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return fail(fmt::format("not an https URL: {}", url));
  std::string_view rest = url.substr(scheme.size());
  // With no delimiter find_first_of yields npos, and substr then keeps the whole remainder.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  UrlTarget target;
  std::string_view port_text;
  // An IPv6 literal contains colons itself, so the brackets must be dealt with before looking for
  // the port's colon.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("bad host in URL: {}", url));
    target.host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return fail(fmt::format("bad host in URL: {}", url));
      port_text = rest.substr(close + 2);
    }
  } else {
    auto colon = rest.rfind(':');
    target.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (target.host.empty()) return fail(fmt::format("no host in URL: {}", url));
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), target.port);
    // Requiring the parse to end at the last character rejects "80a"; a value above 65535, such as
    // 70000, sets ec because it does not fit the 16-bit port.
    if (ec != std::errc{} || end != port_text.data() + port_text.size()) {
      return fail(fmt::format("bad port in URL: {}", url));
    }
  }
  return target;
}

}  // namespace

asio::ip::udp::endpoint any_dual_stack_endpoint() { return {asio::ip::address_v6::any(), 0}; }

ClientEndpoint::ClientEndpoint(std::shared_ptr<EndpointCore> core, ClientConfig config)
    : core_(std::move(core)), config_(std::move(config)) {}

ClientEndpoint::~ClientEndpoint() { close(); }

Result<std::shared_ptr<ClientEndpoint>> ClientEndpoint::create(asio::any_io_executor executor, ClientConfig config) {
  if (!config.tls) return fail("no TLS configuration given");
  // connect() calls the resolver without testing it, so an empty one is refused here, before a
  // socket is opened.
  if (!config.resolver) return fail("no name resolver given");
  auto core = EndpointCore::open(executor, config.bind, config.transport);
  if (!core) return std::unexpected(core.error());
  // The lambda copies the pointer because the return below moves it out of the result.
  asio::post((*core)->strand, [core = *core] { core->start_receiving(); });
  return std::shared_ptr<ClientEndpoint>(new ClientEndpoint(std::move(*core), std::move(config)));
}

asio::awaitable<Result<Connection>> ClientEndpoint::connect(std::string host, std::uint16_t port,
                                                            ConnectedWhen when) {
  std::string host_port = fmt::format("{}:{}", host, port);
  auto address = co_await config_.resolver(host_port);
  if (!address) co_return fail(fmt::format("cannot resolve {}", host_port));
  auto core = core_;
  auto credentials = config_.tls;
  // The closure owns the core and the credentials, so both outlive the wait for the strand even if
  // the endpoint object goes away meanwhile.
  auto start = [core, credentials, remote = *address, host, when](Completion<Result<Connection>> done,
                                                                    const CancelHook& hook) mutable {
    ConnectionState::start_client(core, remote, host, *credentials, when, std::move(done), hook);
  };
  auto connection = co_await run_on_strand<Result<Connection>>(core, std::move(start));
  co_return connection;
}

asio::awaitable<Result<Connection>> ClientEndpoint::connect_url(std::string url) {
  auto target = parse_url(url);
  if (!target) co_return std::unexpected(target.error());
  auto connection = co_await connect(target->host, target->port);
  co_return connection;
}

Result<asio::ip::udp::endpoint> ClientEndpoint::local_endpoint() const { return core_->local; }

void ClientEndpoint::close() {
  // Also reached from the destructor, so the work holds its own reference to the core instead of
  // using this object.
  core_->run([core = core_] { core->close_all(); });
}

ServerEndpoint::ServerEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}

ServerEndpoint::~ServerEndpoint() { close(); }

Result<std::shared_ptr<ServerEndpoint>> ServerEndpoint::create(asio::any_io_executor executor, ServerConfig config) {
  if (!config.tls) return fail("no TLS configuration given");
  auto core = EndpointCore::open(executor, config.bind, config.transport, config.reuse_port);
  if (!core) return std::unexpected(core.error());
  (*core)->server_tls = config.tls;
  (*core)->first_flight_uni_stream = std::move(config.first_flight_uni_stream);
  (*core)->stateless_reset_secret = std::move(config.stateless_reset_secret);
  // Posted only after the server fields above are set, so that the first packet handled on the
  // strand already finds them.
  asio::post((*core)->strand, [core = *core] { core->start_receiving(); });
  return std::shared_ptr<ServerEndpoint>(new ServerEndpoint(std::move(*core)));
}

asio::awaitable<Result<Connection>> ServerEndpoint::accept() {
  auto core = core_;
  auto take = [core](Completion<Result<Connection>> done, const CancelHook& hook) {
    // Tested before the queue: once the endpoint is closed, connections still waiting in it are
    // not handed out.
    if (core->closed) return complete(done, fail("endpoint closed"));
    if (!core->accepted.empty()) {
      Connection connection = std::move(core->accepted.front());
      core->accepted.pop_front();
      return complete(done, std::move(connection));
    }
    // The check of the queue and this push run in one strand handler, so no other strand work can
    // add a connection between them and leave the waiter unserved. The last argument is the result
    // a cancelled waiter gets.
    core->accept_waiters.push(std::move(done), hook, fail("operation cancelled"));
  };
  auto connection = co_await run_on_strand<Result<Connection>>(core, std::move(take));
  co_return connection;
}

Result<asio::ip::udp::endpoint> ServerEndpoint::local_endpoint() const { return core_->local; }

void ServerEndpoint::close() {
  core_->run([core = core_] { core->close_all(); });
}

}  // namespace bm::quic

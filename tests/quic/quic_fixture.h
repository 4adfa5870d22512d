#pragma once
// Shared pieces of the QUIC tests: an Asio loop on two threads, a test PKI with end
// and edge identities, and endpoints bound on loopback.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/tls/tls_configs.h"
#include "quic/endpoint.h"
#include "support/test_pki.h"

namespace bm::test {

class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs a coroutine made by `make` on the loop and waits for its result. On the bare
  // loop, so an endpoint's completions resume it in place on either thread.
  template <class Make>
  auto run(Make make, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return run_on(io_.get_executor(), std::move(make), timeout);
  }

  // Like run, on a strand of its own, for a coroutine that uses the awaitable operators.
  // On the bare loop's two threads (Asio 1.22) a group's branch can complete on the other
  // thread, resume the caller and let it go on or finish while the launching thread still
  // registers the group's cancellation handler in the caller's slot, then freed or in use.
  template <class Make>
  auto run_on_strand(Make make, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return run_on(asio::make_strand(io_), std::move(make), timeout);
  }

 private:
  template <class Executor, class Make>
  auto run_on(Executor executor, Make make, std::chrono::seconds timeout) {
    auto future = asio::co_spawn(executor, std::move(make), asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return future.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Resolves every "name:port" to 127.0.0.1 at that port.
inline quic::Resolver loopback_resolver() {
  return [](std::string host_port) -> asio::awaitable<std::optional<asio::ip::udp::endpoint>> {
    auto port = static_cast<std::uint16_t>(std::stoi(host_port.substr(host_port.rfind(':') + 1)));
    co_return asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port);
  };
}

inline constexpr const char* kServerUuid = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
inline constexpr const char* kClientUuid = "0b7e6c5d-1a2f-4e3d-9c8b-7a6f5e4d3c2b";

// A CA with one server identity and one client identity under it.
struct Pki {
  TestCa ca{"Registration CA"};
  IssuedCertificate server = ca.issue("edge", with_dns({kServerUuid}));
  IssuedCertificate client = ca.issue("end", with_dns({kClientUuid}));

  agent::EndTlsMaterial server_material() const { return {server.cert_pem, server.key_pem, ca.cert_pem()}; }
  agent::EndTlsMaterial client_material() const { return {client.cert_pem, client.key_pem, ca.cert_pem()}; }
};

inline std::shared_ptr<const quic::ClientCredentials> client_credentials(const agent::EndTlsMaterial& material) {
  auto credentials = agent::make_client_custom_tls_client_config(material);
  EXPECT_TRUE(credentials) << credentials.error().message;
  return credentials ? *credentials : nullptr;
}

// Endpoints work on the loop, or on executor when one is given.
inline std::shared_ptr<quic::ServerEndpoint> make_server(Loop& loop, const Pki& pki,
                                                         const quic::TransportSettings* transport = nullptr,
                                                         asio::any_io_executor executor = {}) {
  auto config = agent::make_server_config(pki.server_material());
  EXPECT_TRUE(config) << config.error().message;
  if (transport) config->transport = *transport;
  auto server = quic::ServerEndpoint::create(executor ? executor : loop.executor(), *config);
  EXPECT_TRUE(server) << server.error().message;
  return *server;
}

inline std::shared_ptr<quic::ClientEndpoint> make_client(Loop& loop,
                                                         std::shared_ptr<const quic::ClientCredentials> credentials,
                                                         quic::TransportSettings transport = {},
                                                         asio::any_io_executor executor = {}) {
  quic::ClientConfig config;
  config.tls = std::move(credentials);
  config.resolver = loopback_resolver();
  config.transport = transport;
  auto client = quic::ClientEndpoint::create(executor ? executor : loop.executor(), config);
  EXPECT_TRUE(client) << client.error().message;
  return *client;
}

inline std::uint16_t port_of(const std::shared_ptr<quic::ServerEndpoint>& server) {
  return server->local_endpoint()->port();
}

// Reads `size` bytes, or fewer when the stream ends or fails first.
inline asio::awaitable<std::vector<std::uint8_t>> read_exactly(quic::Stream stream, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t have = 0;
  while (have < size) {
    auto n = co_await stream.read_some(std::span(bytes).subspan(have));
    if (!n || *n == 0) break;
    have += *n;
  }
  bytes.resize(have);
  co_return bytes;
}

}  // namespace bm::test

// dev-edge: a development edge relay for ends. See README.md beside this file.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include "agent/tls/tls_configs.h"
#include "common/byte_budget.h"
#include "common/crypto.h"
#include "common/file_read.h"
#include "common/strand.h"
#include "edge_relay.h"

namespace {

using bm::Result;

struct ServeOptions {
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  long long delay_ms = 0;
  long long close_after_ms = 0;
  bm::devedge::RelayOptions relay;
};

// A relay's windows must not be what bounds a flow between two ends: larger than an
// end's own, so that what is measured through the relay is the ends'. Send windows grow
// as an end's do, from a budget of the relay's own, so that an end that stops reading
// holds the relay at what the budget allows.
void set_relay_windows(bm::quic::TransportSettings& transport) {
  constexpr std::uint64_t kStreamWindow = 32 * 1024 * 1024;
  constexpr std::uint64_t kConnectionWindow = 64 * 1024 * 1024;
  transport.stream_receive_window_max = kStreamWindow;
  transport.connection_receive_window_max = kConnectionWindow;
  transport.initial_send_window = transport.send_window;
  transport.send_window = kStreamWindow;
  transport.send_budget = std::make_shared<bm::ByteBudget>(256 * 1024 * 1024);
}

Result<void> serve(ServeOptions options) {
  bm::agent::EndTlsMaterial material;
  for (auto [file, text] : {std::pair{&options.cert_file, &material.end_cert_pem},
                            std::pair{&options.key_file, &material.private_key_pem},
                            std::pair{&options.ca_file, &material.ca_cert_pem}}) {
    auto content = bm::read_whole_file(*file);
    if (!content) return bm::fail(*file + ": " + content.error().message);
    *text = std::move(*content);
  }
  // The same mutual TLS as an end's own server: every client needs a chain under the CA.
  auto config = bm::agent::make_server_config(material);
  if (!config) return bm::fail(config.error().message);
  // From the key, so the relay started again after a crash still resets the ends'
  // connections it no longer knows, and they reconnect at once.
  auto reset_secret = bm::hkdf_sha256(material.private_key_pem, "", "dev-edge stateless reset", 32);
  if (!reset_secret) return bm::fail(reset_secret.error().message);
  config->stateless_reset_secret = std::move(*reset_secret);
  asio::error_code parse_error;
  auto address = asio::ip::make_address(options.host, parse_error);
  if (parse_error) return bm::fail("invalid --host " + options.host);
  config->bind = asio::ip::udp::endpoint(address, options.port);
  // Ends reach the relay over real links: start from the packet size every path carries
  // (an end's own server uses larger packets, on loopback only).
  config->transport.initial_mtu = bm::quic::TransportSettings{}.initial_mtu;
  set_relay_windows(config->transport);

  // One event loop and server endpoint per thread on the one port: the kernel spreads
  // the ends over them, so the packet work of different ends runs in parallel, and work
  // handed within one loop wakes no other thread.
  config->reuse_port = options.threads > 1;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<bm::devedge::Listener> listeners;
  std::uint16_t port = options.port;
  for (unsigned i = 0; i < options.threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    config->bind.port(port);
    // The endpoint works on this strand, and so does the relay's work with the ends it
    // serves: their stream reads and writes complete in place, not through a hand-off.
    bm::Strand strand = asio::make_strand(asio::any_io_executor(loops.back()->get_executor()));
    auto server = bm::webtransport::Server::create(strand, *config);
    if (!server) return bm::fail(server.error().message);
    auto local = (*server)->local_endpoint();
    if (!local) return bm::fail(local.error().message);
    port = local->port();
    listeners.push_back({strand, std::move(*server)});
  }
  // Keeps every loop running while it has nothing to do.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& loop : loops) busy.push_back(asio::make_work_guard(*loop));

  options.relay.delay = std::chrono::milliseconds(options.delay_ms);
  options.relay.close_after = std::chrono::milliseconds(options.close_after_ms);
  // The bookkeeping shares the first endpoint's strand (and thread).
  auto bookkeeping = listeners.front().loop;
  bm::devedge::EdgeRelay relay(bookkeeping, std::move(listeners), options.relay);
  relay.start();
  asio::signal_set signals(*loops.front(), SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) {
    for (auto& loop : loops) loop->stop();
  });

  auto host = address.is_v6() ? "[" + options.host + "]" : options.host;
  fmt::print("Listening on https://{}:{}\n", host, port);
  std::fflush(stdout);
  std::vector<std::jthread> workers;
  for (std::size_t i = 1; i < loops.size(); ++i) workers.emplace_back([&loop = *loops[i]] { loop.run(); });
  loops.front()->run();
  for (auto& worker : workers) worker.join();
  // Work left in one loop holds sockets and strands of the others, so no loop can be torn
  // down before the rest: the process ends here, as a signal asked.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Development edge relay"};
  app.require_subcommand(1);
  ServeOptions options;
  auto* serve_command = app.add_subcommand("serve", "relay control messages and data streams between ends");
  serve_command->add_option("--cert", options.cert_file, "edge certificate (PEM; its DNS name is the edge UUID)")
      ->required();
  serve_command->add_option("--key", options.key_file, "edge private key (PEM)")->required();
  serve_command->add_option("--ca", options.ca_file, "CA certificates ends must be issued under (PEM)")->required();
  serve_command
      ->add_option("--authorizations,--state-dir", options.relay.authorizations,
                   "dev-auth-manager state directory, or a file in the form of its state.json")
      ->required();
  serve_command->add_option("--host", options.host, "address to listen on")->capture_default_str();
  serve_command->add_option("--port", options.port, "UDP port; 0 picks a free one")->capture_default_str();
  serve_command->add_option("--threads", options.threads, "event loop threads, each with a server endpoint on the port")
      ->check(CLI::Range(1u, 64u))
      ->capture_default_str();
  serve_command->add_option("--delay-ms", options.delay_ms, "wait this long before relaying each control message")
      ->check(CLI::NonNegativeNumber);
  serve_command->add_flag("--drop-control", options.relay.drop_control, "log relayed control messages, never send them");
  serve_command->add_flag("--no-control-stream", options.relay.no_control_stream,
                          "accept sessions but never open the control stream");
  serve_command->add_option("--close-after-ms", options.close_after_ms,
                            "close every end connection this long after it started")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  auto result = serve(options);
  if (result) return 0;
  std::cerr << "dev-edge: " << result.error().message << "\n";
  return 1;
}

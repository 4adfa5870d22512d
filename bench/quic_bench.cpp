// Prints QUIC figures on loopback: mutual-TLS handshake time, full and resumed by session
// ticket, bulk throughput on one stream, and the same through an inner connection whose UDP
// datagrams travel as length-prefixed frames inside a stream of an outer connection, with
// one-byte round trips and the inner handshake.
//
//   bench_quic [megabytes]   (default 256; the inner run moves a quarter of it)
//
// Each side (clients, servers) has a loop with one thread of its own, as two agents'
// processes on one machine would; tasks that drive a connection run on its executor,
// as the agent's relays do.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/this_coro.hpp>

#include "agent/tls/tls_configs.h"
#include "quic/endpoint.h"
#include "common/socket_buffers.h"
#include "platform/udp_batching.h"
#include "support/test_pki.h"

namespace {

using asio::awaitable;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace bm;

constexpr const char* kServerName = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kClientName = "0b7e6c5d-1a2f-4e3d-9c8b-7a6f5e4d3c2b";

struct Identities {
  test::TestCa ca{"Bench CA"};
  test::IssuedCertificate server = ca.issue("server", test::with_dns({kServerName}));
  test::IssuedCertificate client = ca.issue("client", test::with_dns({kClientName}));
};

// The settings the edge and inner sessions use.
quic::TransportSettings session_transport(std::size_t initial_mtu) {
  quic::TransportSettings t;
  t.idle_timeout = std::chrono::seconds(30);
  t.max_concurrent_bidi_streams = 512;
  t.max_concurrent_uni_streams = 512;
  t.stream_receive_window = 524288;
  t.connection_receive_window = 524288;
  t.send_window = 262144;
  t.initial_mtu = initial_mtu;
  return t;
}

// Settings for an inner connection: its path is the outer stream, already reliable and
// flow-controlled, so it needs no pacing and large windows keep the stream full.
quic::TransportSettings reliable_path_transport() {
  quic::TransportSettings t = session_transport(4096);
  t.stream_receive_window = 8 * 1024 * 1024;
  t.connection_receive_window = 16 * 1024 * 1024;
  t.send_window = 8 * 1024 * 1024;
  t.pacing = false;
  t.congestion_control = quic::CongestionControl::Bbr;
  return t;
}

quic::Resolver fixed_resolver(udp::endpoint target) {
  return [target](std::string) -> awaitable<std::optional<udp::endpoint>> { co_return target; };
}

struct Pair {
  std::shared_ptr<quic::ServerEndpoint> server;
  std::shared_ptr<quic::ClientEndpoint> client;
};

// The loops of the two sides.
struct Sides {
  asio::any_io_executor client;
  asio::any_io_executor server;
};

// With `resuming`, the client is an inner session's: it resumes by the server's ticket.
Pair make_pair(const Sides& sides, const Identities& ids, const quic::TransportSettings& transport,
               std::optional<udp::endpoint> via = std::nullopt, bool resuming = false) {
  auto server_config = *agent::make_server_config({ids.server.cert_pem, ids.server.key_pem, ids.ca.cert_pem()});
  server_config.bind = udp::endpoint(asio::ip::address_v4::loopback(), 0);
  server_config.transport = transport;
  auto server = *quic::ServerEndpoint::create(sides.server, server_config);
  quic::ClientConfig client_config;
  client_config.bind = udp::endpoint(asio::ip::address_v4::loopback(), 0);
  const agent::EndTlsMaterial material{ids.client.cert_pem, ids.client.key_pem, ids.ca.cert_pem()};
  client_config.tls = resuming ? *agent::make_inner_session_client_config(material)
                               : *agent::make_client_custom_tls_client_config(material);
  client_config.resolver = fixed_resolver(via.value_or(*server->local_endpoint()));
  client_config.transport = transport;
  return {server, *quic::ClientEndpoint::create(sides.client, client_config)};
}

awaitable<std::pair<quic::Connection, quic::Connection>> connect(const Pair& pair) {
  auto client = co_await pair.client->connect(kServerName, 443);
  if (!client) throw std::runtime_error(client.error().message);
  auto server = co_await pair.server->accept();
  if (!server) throw std::runtime_error(server.error().message);
  co_return std::pair{*client, *server};
}

awaitable<void> send_bytes(quic::Stream stream, std::size_t total) {
  std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min(chunk.size(), total - sent);
    if (!co_await stream.write(std::span(chunk.data(), n))) co_return;
    sent += n;
  }
  co_await stream.finish();
}

awaitable<std::size_t> receive_all(quic::Stream stream) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

// MB/s of one stream from `from` to `to`.
awaitable<double> bulk(quic::Connection from, quic::Connection to, std::size_t bytes) {
  auto start = Clock::now();
  auto stream = co_await from.open_uni();
  asio::co_spawn(from.executor(), send_bytes(*stream, bytes), asio::detached);
  auto incoming = co_await to.accept_uni();
  std::size_t received = co_await asio::co_spawn(to.executor(), receive_all(*incoming), asio::use_awaitable);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (received != bytes) std::fprintf(stderr, "short transfer: %zu of %zu bytes\n", received, bytes);
  co_return static_cast<double>(received) / 1e6 / seconds;
}

awaitable<void> echo_bytes(quic::Stream stream) {
  std::uint8_t byte = 0;
  for (;;) {
    auto n = co_await stream.read_some(std::span(&byte, 1));
    if (!n || *n == 0 || !co_await stream.write(std::span(&byte, 1))) co_return;
  }
}

awaitable<double> ping_bytes(quic::Stream stream, int count) {
  std::uint8_t byte = 1;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    co_await stream.write(std::span(&byte, 1));
    co_await stream.read_some(std::span(&byte, 1));
  }
  co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// Mean time for one byte to go and come back on a bidirectional stream, echoed by a
// task on the peer's side.
awaitable<double> round_trip_us(quic::Connection from, quic::Connection to, int count) {
  auto stream = *co_await from.open_bi();
  std::uint8_t byte = 1;
  co_await stream.write(std::span(&byte, 1));
  auto peer = *co_await to.accept_bi();
  co_await peer.read_some(std::span(&byte, 1));
  asio::co_spawn(to.executor(), echo_bytes(peer), asio::detached);
  double mean = co_await asio::co_spawn(from.executor(), ping_bytes(stream, count), asio::use_awaitable);
  co_await stream.finish();
  co_return mean;
}

awaitable<double> handshake_ms(const Pair& pair, int count) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto [client, server] = co_await connect(pair);
    client.close(0, "");
  }
  co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / count;
}

// Relays datagrams of a local UDP socket into a stream, each behind a 4-byte big-endian
// length. Reads without waiting while datagrams are there, a coalesced run of packets
// at a time, and writes each run's frames with one stream write; waits only for readiness.
awaitable<void> datagrams_to_stream(std::shared_ptr<udp::socket> socket, std::shared_ptr<udp::endpoint> peer,
                                    quic::Stream stream) {
  std::vector<std::uint8_t> datagram(65536), frames;
  platform::enable_coalesced_receive(socket->native_handle());
  platform::DatagramSlot slot;
  slot.buffer = datagram;
  for (;;) {
    int n = platform::receive_datagrams(socket->native_handle(), std::span(&slot, 1));
    if (n == 0) {
      auto [wait_error] =
          co_await socket->async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
      if (wait_error) co_return;
      continue;
    }
    if (n < 0) co_return;
    std::memcpy(peer->data(), &slot.from, slot.from_size);
    peer->resize(slot.from_size);
    frames.clear();
    for (std::size_t offset = 0; offset < slot.size; offset += slot.segment) {
      std::size_t length = std::min(slot.segment, slot.size - offset);
      const std::uint8_t header[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
      frames.insert(frames.end(), header, header + 4);
      frames.insert(frames.end(), datagram.begin() + static_cast<std::ptrdiff_t>(offset),
                    datagram.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    if (!co_await stream.write(frames)) co_return;
  }
}

awaitable<bool> read_exactly(quic::Stream& stream, std::uint8_t* data, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    auto n = co_await stream.read_some(std::span(data + got, size - got));
    if (!n || *n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

// Sends a run of datagrams of `segment` bytes each (the last may be shorter) with one
// segmented send, or one by one where the kernel refuses. Loopback never fills.
void send_run(udp::socket& socket, const udp::endpoint& to, std::span<const std::uint8_t> run, std::size_t segment) {
  auto address = reinterpret_cast<const sockaddr*>(to.data());
  auto address_size = static_cast<socklen_t>(to.size());
  if (platform::send_segmented(socket.native_handle(), address, address_size, run, segment, 0) >= 0) return;
  for (std::size_t offset = 0; offset < run.size(); offset += segment) {
    platform::send_segmented(socket.native_handle(), address, address_size,
                         run.subspan(offset, std::min(segment, run.size() - offset)), 0, 0);
  }
}

// Relays the stream's frames to the peer as datagrams: reads as much as the stream has,
// and sends each run of equal-sized datagrams with one call.
awaitable<void> stream_to_datagrams(quic::Stream stream, std::shared_ptr<udp::socket> socket,
                                    std::shared_ptr<udp::endpoint> peer) {
  constexpr std::size_t kMaxRun = 60000;
  std::vector<std::uint8_t> pending, buffer(256 * 1024), run;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) co_return;
    pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    std::size_t offset = 0, segment = 0;
    run.clear();
    while (pending.size() - offset >= 4) {
      const std::uint8_t* header = pending.data() + offset;
      std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                         (std::size_t{header[2]} << 8) | header[3];
      if (size > 65536) co_return;
      if (pending.size() - offset - 4 < size) break;
      // A run holds equal sizes; only its last datagram may be shorter.
      bool ends_run = !run.empty() && (size > segment || run.size() % segment != 0 || run.size() + size > kMaxRun);
      if (ends_run) {
        send_run(*socket, *peer, run, segment);
        run.clear();
      }
      if (run.empty()) segment = size;
      run.insert(run.end(), header + 4, header + 4 + size);
      offset += 4 + size;
    }
    if (!run.empty()) send_run(*socket, *peer, run, segment);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
  }
}

// An inner connection whose packets cross relay sockets and a new stream of the outer
// connection: its handshake, one-byte round trip and throughput.
awaitable<void> inner_run(const Sides& sides, const Identities& ids, quic::Connection client,
                          quic::Connection server, quic::TransportSettings transport, const char* label,
                          std::size_t megabytes) {
  auto outer_stream = *co_await client.open_bi();
  std::uint8_t hello = 0;
  co_await outer_stream.write(std::span(&hello, 1));
  auto outer_peer = *co_await server.accept_bi();
  co_await read_exactly(outer_peer, &hello, 1);

  auto relay_a = std::make_shared<udp::socket>(sides.client, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto relay_b = std::make_shared<udp::socket>(sides.server, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // A full relay buffer drops inner packets.
  for (auto& relay : {relay_a, relay_b}) enlarge_socket_buffers(relay->native_handle(), 8 * 1024 * 1024);
  auto inner = make_pair(sides, ids, transport, relay_a->local_endpoint());
  auto inner_client_address = std::make_shared<udp::endpoint>();
  auto inner_server_address = std::make_shared<udp::endpoint>(*inner.server->local_endpoint());
  auto ignored = std::make_shared<udp::endpoint>();
  // Each relay end runs where its outer connection's work runs.
  asio::co_spawn(client.executor(), datagrams_to_stream(relay_a, inner_client_address, outer_stream), asio::detached);
  asio::co_spawn(server.executor(), stream_to_datagrams(outer_peer, relay_b, inner_server_address), asio::detached);
  asio::co_spawn(server.executor(), datagrams_to_stream(relay_b, ignored, outer_peer), asio::detached);
  asio::co_spawn(client.executor(), stream_to_datagrams(outer_stream, relay_a, inner_client_address), asio::detached);

  auto inner_start = Clock::now();
  auto [inner_client, inner_server] = co_await connect(inner);
  std::printf("inner (%s): handshake through the outer stream %.2f ms; one-byte round trip %.0f us\n", label,
              std::chrono::duration<double, std::milli>(Clock::now() - inner_start).count(),
              co_await round_trip_us(inner_client, inner_server, 1000));
  std::printf("inner (%s): one stream, %zu MB: %.1f MB/s\n", label, megabytes,
              co_await bulk(inner_client, inner_server, megabytes * 1000 * 1000));
  inner_client.close(0, "");
  relay_a->close();
  relay_b->close();
  outer_stream.reset(0);
  outer_peer.reset(0);
}

awaitable<void> run(Sides sides, std::size_t megabytes) {
  Identities ids;
  auto direct = make_pair(sides, ids, session_transport(1200));
  double handshake = co_await handshake_ms(direct, 50);
  std::printf("handshake (mutual TLS, loopback): %.2f ms\n", handshake);
  auto resuming = make_pair(sides, ids, session_transport(1200), std::nullopt, true);
  {
    // One full handshake, and a round trip after it, by which the server's ticket is in.
    auto [first_client, first_server] = co_await connect(resuming);
    co_await round_trip_us(first_client, first_server, 1);
    first_client.close(0, "");
  }
  std::printf("handshake resumed by session ticket (inner-session client, loopback): %.2f ms\n",
              co_await handshake_ms(resuming, 50));

  auto [client, server] = co_await connect(direct);
  std::size_t bytes = megabytes * 1000 * 1000;
  std::printf("one stream, 1200-byte packets, client to server, %zu MB: %.1f MB/s\n", megabytes,
              co_await bulk(client, server, bytes));
  std::printf("one stream, 1200-byte packets, server to client, %zu MB: %.1f MB/s\n", megabytes,
              co_await bulk(server, client, bytes));
  std::printf("round trip of one byte, direct: %.0f us\n", co_await round_trip_us(client, server, 1000));

  auto ethernet = make_pair(sides, ids, session_transport(1452));
  auto [ethernet_client, ethernet_server] = co_await connect(ethernet);
  std::printf("one stream, 1452-byte packets, client to server, %zu MB: %.1f MB/s\n", megabytes,
              co_await bulk(ethernet_client, ethernet_server, bytes));

  auto jumbo = make_pair(sides, ids, session_transport(4096));
  auto [jumbo_client, jumbo_server] = co_await connect(jumbo);
  std::printf("one stream, 4096-byte packets, %zu MB: %.1f MB/s\n", megabytes,
              co_await bulk(jumbo_client, jumbo_server, bytes));

  // Inner connections ride on the 1452-byte outer connection, as an edge's would.
  std::size_t inner_megabytes = std::max<std::size_t>(1, megabytes / 4);
  co_await inner_run(sides, ids, ethernet_client, ethernet_server, session_transport(4096), "session settings",
                     inner_megabytes);
  co_await inner_run(sides, ids, ethernet_client, ethernet_server, reliable_path_transport(), "reliable-path settings",
                     inner_megabytes);
  for (auto* c : {&client, &ethernet_client, &jumbo_client}) c->close(0, "");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 256;
  asio::io_context client_io(1), server_io(1), control_io(1);
  auto client_guard = asio::make_work_guard(client_io);
  auto server_guard = asio::make_work_guard(server_io);
  std::thread client_thread([&] { client_io.run(); });
  std::thread server_thread([&] { server_io.run(); });
  auto done = asio::co_spawn(control_io, run({client_io.get_executor(), server_io.get_executor()}, megabytes),
                             asio::use_future);
  std::thread control_thread([&] { control_io.run(); });
  int status = 0;
  try {
    done.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    status = 1;
  }
  control_thread.join();
  client_guard.reset();
  server_guard.reset();
  client_io.stop();
  server_io.stop();
  client_thread.join();
  server_thread.join();
  return status;
}

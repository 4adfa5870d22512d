// Acknowledgements a receiver holds back for the application's answer to carry: they
// still go out on their own when no answer comes.
#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "quic_fixture.h"
#include "udp_relay.h"

namespace bm::test {
namespace {

using asio::awaitable;

// Once watching, passes the client's first datagram of at least `size` bytes to the
// server and nothing the client sends after it; reports the server's first datagram
// after it.
class MessageRelay : public UdpRelay {
 public:
  static std::shared_ptr<MessageRelay> start(const asio::any_io_executor& executor, std::uint16_t server_port,
                                             std::size_t size) {
    auto relay = launch(std::shared_ptr<MessageRelay>(new MessageRelay(executor, server_port)));
    relay->size_ = size;
    return relay;
  }

  std::future<void> server_sent_after_message() { return answered_.get_future(); }
  void watch() { watching_ = true; }

 private:
  using UdpRelay::UdpRelay;
  void from_client(Datagram datagram) override {
    if (seen_message_) return;
    seen_message_ = watching_ && datagram.size() >= size_;
    to_server(datagram);
  }
  void from_server(Datagram datagram) override {
    if (seen_message_ && !answered_once_) {
      answered_once_ = true;
      answered_.set_value();
    }
    to_client(datagram);
  }

  std::atomic<bool> watching_{false};
  std::size_t size_ = 0;
  bool seen_message_ = false;
  bool answered_once_ = false;
  std::promise<void> answered_;
};

TEST(Acknowledgement, of_a_lone_packet_goes_out_though_no_answer_comes) {
  Loop loop;
  Pki pki;
  auto server = make_server(loop, pki);
  auto client = make_client(loop, client_credentials(pki.client_material()));
  const std::vector<std::uint8_t> message(800, 0x5a);
  auto relay = MessageRelay::start(loop.executor(), port_of(server), message.size());
  auto answered = relay->server_sent_after_message();

  // Held until the end: a stream let go of is reset, and that would be sent.
  struct Ends {
    quic::Connection client, server;
    quic::Stream sent, received;
  };
  auto ends = loop.run([&]() -> awaitable<Ends> {
    Ends made;
    auto connection = co_await client->connect(kServerUuid, relay->port());
    EXPECT_TRUE(connection) << connection.error().message;
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted) << accepted.error().message;
    if (!connection || !accepted) co_return made;
    made.client = *connection;
    made.server = *accepted;
    auto stream = co_await connection->open_bi();
    EXPECT_TRUE(stream) << stream.error().message;
    if (!stream) co_return made;
    made.sent = *stream;
    // A request and its answer first, so the handshake's last packets are behind us.
    const std::vector<std::uint8_t> request = {1, 2, 3};
    EXPECT_TRUE(co_await made.sent.write(request));
    auto incoming = co_await accepted->accept_bi();
    EXPECT_TRUE(incoming) << incoming.error().message;
    if (!incoming) co_return made;
    made.received = *incoming;
    EXPECT_EQ(co_await read_exactly(made.received, request.size()), request);
    EXPECT_TRUE(co_await made.received.write(request));
    EXPECT_EQ(co_await read_exactly(made.sent, request.size()), request);
    // Then a message the server reads and does not answer; the relay lets nothing else
    // of the client's through, so only the server's own timer can acknowledge it.
    relay->watch();
    EXPECT_TRUE(co_await made.sent.write(message));
    EXPECT_EQ(co_await read_exactly(made.received, message.size()), message);
    co_return made;
  });
  ASSERT_TRUE(ends.received);

  EXPECT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the server never acknowledged the message";
  relay->stop();
}

}  // namespace
}  // namespace bm::test

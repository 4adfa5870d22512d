#pragma once
// A UDP relay on loopback that lets a QUIC client's datagrams through up to the one that
// carries its Finished and drops every later one: only what the client sent together
// with its Finished ever reaches the server.
#include <cstdint>
#include <memory>
#include <vector>

#include "quic/udp_relay.h"
#include "webtransport/varint.h"

namespace bm::test {

// Lets the client's datagrams through up to the one with its Finished (the first with a
// Handshake packet) and drops every later one: whatever the client sent after it, and
// every repeat of that, never reaches the server.
class FinishedGate : public UdpRelay {
 public:
  static std::shared_ptr<FinishedGate> start(const asio::any_io_executor& executor, std::uint16_t server_port) {
    return launch(std::shared_ptr<FinishedGate>(new FinishedGate(executor, server_port)));
  }

 private:
  using UdpRelay::UdpRelay;
  void from_client(Datagram datagram) override {
    if (closed_) return;
    closed_ = holds_handshake_packet(datagram);
    to_server(datagram);
  }
  // Whether the datagram holds a Handshake packet, walking its coalesced long-header packets.
  static bool holds_handshake_packet(const std::vector<std::uint8_t>& datagram) {
    webtransport::ByteReader reader(datagram);
    while (!reader.empty()) {
      const auto first = reader.take(1);
      if (!first || ((*first)[0] & 0x80) == 0) return false;
      const int type = ((*first)[0] >> 4) & 0x03;
      if (type == 2) return true;
      if (!reader.take(4)) return false;  // version
      for (int id = 0; id < 2; ++id) {
        const auto length = reader.take(1);
        if (!length || !reader.take((*length)[0])) return false;
      }
      if (type == 0) {
        const auto token = reader.varint();
        if (!token || !reader.take(*token)) return false;
      }
      const auto length = reader.varint();
      if (!length || !reader.take(*length)) return false;
    }
    return false;
  }

  bool closed_ = false;
};

}  // namespace bm::test

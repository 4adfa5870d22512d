#pragma once
// A UDP relay on loopback that lets a QUIC client's datagrams through up to the one that
// carries its Finished and drops every later one: only what the client sent together
// with its Finished ever reaches the server.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quic/udp_relay.h"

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
  // A QUIC variable-length integer at data[at], advancing at; nullopt when cut short.
  static std::optional<std::uint64_t> read_varint(const std::vector<std::uint8_t>& data, std::size_t& at) {
    if (at >= data.size()) return std::nullopt;
    std::size_t length = std::size_t{1} << (data[at] >> 6);
    if (at + length > data.size()) return std::nullopt;
    std::uint64_t value = data[at] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) value = (value << 8) | data[at + i];
    at += length;
    return value;
  }

  // Whether the datagram holds a Handshake packet, walking its coalesced long-header packets.
  static bool holds_handshake_packet(const std::vector<std::uint8_t>& datagram) {
    std::size_t at = 0;
    while (at < datagram.size() && (datagram[at] & 0x80) != 0) {
      const int type = (datagram[at] >> 4) & 0x03;
      if (type == 2) return true;
      at += 5;  // first byte and version
      for (int id = 0; id < 2; ++id) {
        if (at >= datagram.size()) return false;
        at += 1 + datagram[at];
      }
      if (type == 0) {
        auto token = read_varint(datagram, at);
        if (!token) return false;
        at += *token;
      }
      auto length = read_varint(datagram, at);
      if (!length) return false;
      at += *length;
    }
    return false;
  }

  bool closed_ = false;
};

}  // namespace bm::test

#pragma once
// Transport settings of one QUIC endpoint; every connection of the endpoint uses them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/byte_budget.h"

namespace bm::quic {

// How a connection finds the rate it may send at. With the QUIC library we use, Cubic
// and Reno never let the window grow past about three times the delivery rate times
// the lowest round trip ever seen, and that lowest round trip is not revised while the
// path stays the same: a connection made on a short path keeps a window of a few dozen
// packets for good once its path gets longer. Bbr and Bbr2 forget a lowest round trip
// after ten seconds.
enum class CongestionControl {
  Cubic,  // loss-based
  Reno,
  Bbr,   // model-based; does not read queueing on a reliable path as loss
  Bbr2,  // model-based; takes loss into account only above a few percent
};

struct TransportSettings {
  // A connection that hears nothing for this long is closed silently.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // When non-zero, a PING is sent after this much quiet so the peer keeps the connection.
  std::chrono::milliseconds keep_alive_interval{0};
  // Streams the peer may have open at once; the limit is granted again as streams close.
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  // Receive windows: bytes the peer may send beyond what the application has read. The
  // peer learns these in the handshake.
  std::uint64_t stream_receive_window = 256 * 1024;
  std::uint64_t connection_receive_window = 1024 * 1024;
  // Largest a receive window grows to while the application reads about as fast as the
  // peer sends, so that a long path is not held to one window per round trip. A window
  // that is not read stays where it is. Below the starting window (0 included), windows
  // keep their starting size.
  std::uint64_t stream_receive_window_max = 0;
  std::uint64_t connection_receive_window_max = 0;
  // Cap on bytes one stream keeps buffered until the peer acknowledges them; a write
  // waits while the cap is reached.
  std::uint64_t send_window = 256 * 1024;
  // With a budget, a stream's cap starts at initial_send_window and grows towards
  // send_window only while the peer acknowledges whole windows; the growth is drawn from
  // the budget, which every connection given the same one shares. Without, the cap is
  // send_window from the start.
  std::uint64_t initial_send_window = 0;
  std::shared_ptr<ByteBudget> send_budget;
  // UDP payload size used from the first packet; above 1200 packets are not shaped
  // down to 1200 bytes during the handshake.
  std::size_t initial_mtu = 1200;
  // Probes for a larger packet size once the handshake is done. A path that is not an IP
  // path of its own (a connection carried inside another) has no size to discover: the
  // probes would only take sending slots ahead of the application's data.
  bool path_mtu_discovery = true;
  std::chrono::milliseconds initial_rtt{333};
  // Largest DATAGRAM frame accepted from the peer; 0 offers no datagram support.
  std::uint64_t max_datagram_frame_size = 0;
  // Time allowed for the handshake to complete.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // A path whose round trip grows after the handshake (a route change, a laptop on
  // another network) gets its full rate back within seconds, not never.
  CongestionControl congestion_control = CongestionControl::Bbr2;
  // Packets are spread over the round trip instead of leaving in bursts; a path with
  // no queue to overflow (loopback, a connection carried inside another) needs none.
  bool pacing = true;
  // Longest the peer may hold back an acknowledgement of a lone packet (told to it in
  // the handshake). Acknowledgements of two or more packets go out at once.
  std::chrono::milliseconds max_ack_delay{25};
  // Ends a connection whose peer is gone without waiting out the idle time-out: where
  // the system reports refused datagrams, a connection ends once the peer's own host has
  // refused two of its datagrams (port unreachable) with nothing heard from the peer in
  // between. A single report, which anybody could forge, ends nothing.
  bool end_when_peer_unreachable = false;
};

}  // namespace bm::quic

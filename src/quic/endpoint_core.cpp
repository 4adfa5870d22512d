/*
 * Moves QUIC datagrams between one UDP socket and the connections found by ID in a map. A readable
 * socket leads through on_readable to handle_datagram, which passes each packet to its connection,
 * or else accepts, resets or offers it by address. Reads, writes and completions asked for
 * meanwhile queue up, and the end of the outermost Work scope drains them in finish_work. Outgoing
 * bytes go through send to send_now; what a full socket refuses waits in blocked_sends_ for
 * on_writable. The queues and flags have no lock and rely on the strand. Pending handlers hold a
 * shared_ptr to the core, so it must be owned by one.
 */
#include "quic/endpoint_core.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "quic/connection_state.h"
#include "quic/stateless_reset.h"
#include "common/socket_buffers.h"
#include "common/strand.h"
#include "platform/udp_batching.h"
#include "platform/udp_refusals.h"

namespace bm::quic {
namespace {

// A short header does not carry the length of its destination ID, so the decoder has to be told.
// IDs that peers use towards this endpoint must be exactly this long, or the lookup in
// connections_by_id misses.
constexpr std::size_t kIdLength = 16;
// Datagrams taken per receive call; with coalescing each may hold many packets.
constexpr std::size_t kReceiveBatch = 16;
// A UDP datagram cannot exceed 65535 bytes, so none is cut short. The arena spans 16 * 65536
// bytes, 1 MiB of address space per thread.
constexpr std::size_t kMaxDatagram = 65536;
constexpr int kSocketBufferBytes = 8 * 1024 * 1024;

// Receive space for one thread, shared by every endpoint whose work runs there: a batch
// is handled before the next is read. Pages are touched only as datagrams fill them.
class ReceiveArena {
 public:
  // The index is not checked: it must be below kReceiveBatch.
  std::uint8_t* message(std::size_t index) { return bytes_.get() + index * kMaxDatagram; }

 private:
  // Plain new leaves the bytes uninitialised; make_unique would zero them and so touch every page.
  std::unique_ptr<std::uint8_t[]> bytes_{new std::uint8_t[kReceiveBatch * kMaxDatagram]};
};

ReceiveArena& receive_arena() {
  // One arena per thread is enough because on_readable uses it without suspending.
  thread_local ReceiveArena arena;
  return arena;
}

}  // namespace

// Endpoints created on one strand complete each other's operations in place, without
// a hand-off between threads.
EndpointCore::EndpointCore(asio::any_io_executor executor, TransportSettings settings)
    : strand(strand_on(executor)),
      socket(strand),
      transport(settings),
      gso_(platform::segmented_send_supported()) {}

// Does not start receiving; that takes a call to start_receiving. An early return drops the only
// reference to the core, whose socket then closes its descriptor.
Result<std::shared_ptr<EndpointCore>> EndpointCore::open(asio::any_io_executor executor,
                                                         const asio::ip::udp::endpoint& bind,
                                                         TransportSettings transport, bool reuse_port) {
  auto core = std::make_shared<EndpointCore>(executor, transport);
  std::error_code ec;
  core->socket.open(bind.protocol(), ec);
  if (ec) return fail(fmt::format("cannot open UDP socket: {}", ec.message()));
  if (bind.address().is_v6()) {
    // Must come before bind. IPv4 peers then appear as mapped IPv6 addresses, the form
    // to_socket_family produces.
    core->socket.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail(fmt::format("cannot enable IPv4 on the IPv6 socket: {}", ec.message()));
  }
  if (reuse_port) {
    int on = 1;
    // Also has to precede bind, which would otherwise fail on a port already in use.
    if (setsockopt(core->socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      return fail(fmt::format("cannot share the UDP port: {}", std::strerror(errno)));
  }
  core->socket.bind(bind, ec);
  if (ec) return fail(fmt::format("cannot bind UDP socket to {}: {}", bind.port(), ec.message()));
  core->socket.non_blocking(true, ec);
  if (ec) return fail(fmt::format("cannot make UDP socket non-blocking: {}", ec.message()));
  int fd = core->socket.native_handle();
  enlarge_socket_buffers(fd, kSocketBufferBytes);
  // Coalesced receiving: packets sent together arrive in one datagram (over loopback a
  // segmented send is not even split). Without it each packet is read on its own.
  platform::enable_coalesced_receive(fd);
  // Unless this succeeds, refusal_reports_ stays false and on_readable does not look for reports.
  if (transport.end_when_peer_unreachable) core->refusal_reports_ = platform::enable_refusal_reports(fd);
  // Read back after bind, since binding to port 0 lets the system choose the port.
  core->local = core->socket.local_endpoint(ec);
  if (ec) return fail(fmt::format("cannot read the UDP socket's address: {}", ec.message()));
  return core;
}

// An IPv4 peer a.b.c.d becomes ::ffff:a.b.c.d with the same port when the socket is IPv6; every
// other combination is returned unchanged.
asio::ip::udp::endpoint EndpointCore::to_socket_family(const asio::ip::udp::endpoint& peer) const {
  if (local.address().is_v6() && peer.address().is_v4()) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, peer.address().to_v4()), peer.port()};
  }
  return peer;
}

// Only the outermost scope's resume_later counts: an inner scope ends at a depth above zero and
// leaves everything to the outer one.
EndpointCore::Work::Work(EndpointCore& core, bool resume_later) : core_(core), resume_later_(resume_later) {
  ++core_.work_depth_;
}

EndpointCore::Work::~Work() noexcept(false) {
  if (--core_.work_depth_ == 0) core_.finish_work(resume_later_);
}

// With no scope open, a local one is opened so that its end runs the action. While finish_work is
// running the depth may be 0 as well, but its loop, or the turn it posts, picks the action up.
void EndpointCore::defer(std::move_only_function<void()> action) {
  if (work_depth_ == 0 && !finishing_) {
    Work work(*this);
    finished_.push_back(std::move(action));
    return;
  }
  finished_.push_back(std::move(action));
}

// Opens no scope itself, so outside one the request waits for the next. The write_wanted flag
// keeps a connection from being listed twice.
void EndpointCore::want_write(const std::shared_ptr<ConnectionState>& connection) {
  if (connection->write_wanted) return;
  connection->write_wanted = true;
  pending_writes_.push_back(connection);
}

void EndpointCore::want_write_soon(const std::shared_ptr<ConnectionState>& connection) {
  if (connection->write_wanted || connection->write_soon) return;
  connection->write_soon = true;
  soon_writes_.push_back(connection);
  // Only the first entry posts a turn: three connections asking in a row cost one post. If
  // write_now empties the list earlier, that turn finds nothing to do.
  if (soon_writes_.size() > 1) return;  // the turn that writes them is already on its way
  asio::post(strand, [self = shared_from_this()] {
    Work work(*self);
    self->take_soon_writes();
  });
}

void EndpointCore::take_soon_writes() {
  for (auto& connection : soon_writes_) {
    // Cleared first, so that a later want_write_soon can list the connection again.
    connection->write_soon = false;
    connection->want_write();
  }
  soon_writes_.clear();
}

// Calls write_pending without completions_waiting, so even connections marked
// write_after_completions write here.
void EndpointCore::write_now() {
  take_soon_writes();
  write_pending();
}

// Each pass serves reads first, then writes, then a single completion, and starts over. What one
// completion asks to read or write is therefore handled before the next one runs.
void EndpointCore::finish_work(bool resume_later) {
  // A scope that ends while the outermost one is finishing leaves the rest to it.
  if (finishing_) return;
  finishing_ = true;
  // A completion may throw out of here through ~Work. Were the flag left set, every later
  // finish_work would return at once and the queues would stall.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{finishing_};
  for (;;) {
    if (read_pending()) continue;
    // When completions are left to a later turn, this is false and no write is held back for them.
    const bool completions_waiting = !finished_.empty() && !resume_later;
    if (write_pending(completions_waiting)) continue;
    if (!completions_waiting) break;
    // Taken off the queue before the call, so that a throwing action is not run again and one that
    // defers more can append freely.
    auto action = std::move(finished_.front());
    finished_.pop_front();
    action();
  }
  if (resume_later && !finished_.empty()) {
    // The posted scope is empty: its end runs the completions, this time with resume_later false.
    asio::post(strand, [self = shared_from_this()] { Work work(*self); });
  }
}

void EndpointCore::want_read(const std::shared_ptr<ConnectionState>& connection) {
  if (connection->read_wanted) return;
  connection->read_wanted = true;
  pending_reads_.push_back(connection);
}

bool EndpointCore::read_pending() {
  if (pending_reads_.empty()) return false;
  // Connections that ask again while being served land in the other list and get another pass.
  std::swap(pending_reads_, reading_);
  for (auto& connection : reading_) {
    connection->read_wanted = false;
    connection->serve_readers();
  }
  reading_.clear();
  return true;
}

bool EndpointCore::write_pending(bool completions_waiting) {
  if (pending_writes_.empty()) return false;
  // Swapped with a spare list, so connections asking again meanwhile are kept and no
  // list is allocated per turn.
  std::swap(pending_writes_, writing_);
  // Stays false when every connection was held back. finish_work then goes on to a completion; a
  // true result would make it loop without progress.
  bool wrote = false;
  for (auto& connection : writing_) {
    if (completions_waiting && connection->write_after_completions) {
      pending_writes_.push_back(connection);  // still wanted: written once they have run
      continue;
    }
    // Cleared before writing, so that a request made during write_packets is queued anew.
    connection->write_wanted = false;
    connection->write_after_completions = false;
    connection->write_packets();
    wrote = true;
  }
  writing_.clear();
  return wrote;
}

void EndpointCore::start_receiving() {
  // The wait fires once; on_readable arms the next. A handler already queued with success when the
  // socket closes still runs, hence the check of closed.
  socket.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
    if (ec || self->closed) return;
    Work work(*self);
    self->on_readable();
  });
}

void EndpointCore::on_readable() {
  // First, so that a pending report does not fail the read of the datagrams.
  if (refusal_reports_) take_refusals();
  ReceiveArena& arena = receive_arena();
  platform::DatagramSlot slots[kReceiveBatch];
  for (std::size_t i = 0; i < kReceiveBatch; ++i) slots[i].buffer = {arena.message(i), kMaxDatagram};
  // Bounded so one busy socket cannot starve the rest of the loop.
  for (int round = 0; round < 8; ++round) {
    // At most 8 * 16 = 128 datagrams are taken per wake-up; anything left makes the next wait
    // complete at once.
    int n = platform::receive_datagrams(socket.native_handle(), slots);
    if (n <= 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const platform::DatagramSlot& slot = slots[i];
      asio::ip::udp::endpoint from;
      std::memcpy(from.data(), &slot.from, slot.from_size);
      from.resize(slot.from_size);
      // A coalesced run: packets of `segment` bytes each, the last maybe shorter.
      for (std::size_t offset = 0; offset < slot.size; offset += slot.segment) {
        // A slot of 3000 bytes with segment 1200 gives packets of 1200, 1200 and 600 bytes. An
        // empty slot gives none, so handle_datagram gets at least one byte.
        handle_datagram(from, slot.buffer.data() + offset, std::min(slot.segment, slot.size - offset));
      }
    }
    // A batch that is not full means the socket was drained, which saves one more call.
    if (static_cast<std::size_t>(n) < kReceiveBatch) break;
  }
  if (!closed) start_receiving();
}

void EndpointCore::take_refusals() {
  platform::DatagramRefusal refusal;
  for (;;) {
    platform::RefusalRead read = platform::read_refusal(socket.native_handle(), refusal);
    if (read == platform::RefusalRead::None) return;
    if (read != platform::RefusalRead::Refusal) continue;
    asio::ip::udp::endpoint destination;
    asio::ip::udp::endpoint reporter;
    std::memcpy(destination.data(), &refusal.destination, refusal.destination_size);
    destination.resize(refusal.destination_size);
    std::memcpy(reporter.data(), &refusal.reporter, refusal.reporter_size);
    reporter.resize(refusal.reporter_size);
    // Mapped so that an IPv4 address compares equal to a remote held in the socket's family.
    destination = to_socket_family(destination);
    const asio::ip::address reporter_address = to_socket_family(reporter).address();
    // Collected before any call, because a connection that unregisters an ID meanwhile would upset
    // the walk over the map. One with several IDs appears there several times but is told once.
    std::vector<std::shared_ptr<ConnectionState>> refused;
    for (auto& [id, connection] : connections_by_id) {
      if (connection->remote == destination && std::find(refused.begin(), refused.end(), connection) == refused.end())
        refused.push_back(connection);
    }
    for (auto& connection : refused) {
      connection->on_refusal(reporter_address, std::span(refusal.quoted, refusal.quoted_size));
    }
  }
}

void EndpointCore::handle_datagram(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t size) {
  ngtcp2_version_cid version_cid;
  if (ngtcp2_pkt_decode_version_cid(&version_cid, data, size, kIdLength) != 0) return;
  std::string_view id(reinterpret_cast<const char*>(version_cid.dcid), version_cid.dcidlen);
  auto it = connections_by_id.find(id);
  if (it == connections_by_id.end()) {
    // The top bit of the first byte tells the forms apart: 0x40 is a short header, 0xC0 a long
    // one. Only a long header can open a connection, so a server answers an unknown short one with
    // a reset.
    const bool short_header = (data[0] & 0x80) == 0;
    if (server_tls && !closed && short_header) return send_stateless_reset(from, version_cid, size);
    if (server_tls && !closed) return accept_new(from, data, size);
    if (!server_tls && short_header) offer_to_peer_connections(from, data, size);
    return;
  }
  // A copy, not a reference: on_packet may unregister this ID and with it drop the map's hold on
  // the connection.
  auto connection = it->second;
  connection->on_packet(from, data, size);
  // Answered once the batch is read, so acknowledgements and data go out together.
  connection->write_or_hold_acknowledgement();
}

void EndpointCore::send_stateless_reset(const asio::ip::udp::endpoint& to, const ngtcp2_version_cid& unknown,
                                        std::size_t size) {
  // Shorter than the packet it answers (a keep-alive is about 40 bytes), so two
  // endpoints cannot keep answering each other, and long enough to carry the token.
  constexpr std::size_t kLongest = 64;
  constexpr std::size_t kShortest = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (stateless_reset_secret.empty() || size <= kShortest) return;
  ngtcp2_cid id;
  ngtcp2_cid_init(&id, unknown.dcid, unknown.dcidlen);
  auto token = stateless_reset_token(stateless_reset_secret, id);
  if (!token) return;
  // A 40-byte packet gives length 39 and 39 - 1 - 16 = 22 random bytes; a 1200-byte one is capped
  // at 64, giving 47. The size check above keeps random_length from falling below the library's
  // minimum.
  const std::size_t length = std::min(size - 1, kLongest);
  std::uint8_t random[kLongest];
  const std::size_t random_length = length - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, random, random_length);
  std::uint8_t packet[kLongest];
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(packet, length, token->data(), random, random_length);
  if (n > 0) send(to, packet, static_cast<std::size_t>(n), 0, nullptr);
}

void EndpointCore::offer_to_peer_connections(const asio::ip::udp::endpoint& from, std::uint8_t* data,
                                             std::size_t size) {
  // A reset has random bytes where the ID would be, so the sender's address is the only key left
  // to match.
  std::vector<std::shared_ptr<ConnectionState>> peers;
  for (auto& [id, connection] : connections_by_id) {
    if (connection->remote == from && std::find(peers.begin(), peers.end(), connection) == peers.end())
      peers.push_back(connection);
  }
  for (auto& connection : peers) connection->on_packet(from, data, size);
}

void EndpointCore::accept_new(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t size) {
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, data, size) != 0) return;
  auto connection = ConnectionState::accept(shared_from_this(), from, header);
  if (!connection) return;
  // ngtcp2_accept only examined the header, so the same datagram is now processed in full.
  connection->on_packet(from, data, size);
  want_write(connection);
}

void EndpointCore::register_id(const std::string& id, const std::shared_ptr<ConnectionState>& connection) {
  // Each ID holds a shared reference, and registering an ID again redirects it to the newer
  // connection.
  connections_by_id[id] = connection;
}

void EndpointCore::unregister_id(const std::string& id) { connections_by_id.erase(id); }

void EndpointCore::deliver_accepted(Connection connection) {
  if (!accept_waiters.empty()) return accept_waiters.pop()(std::move(connection));
  accepted.push_back(std::move(connection));
}

// Returning size means there is nothing to retry, which includes datagrams lost to an error; a
// smaller result tells the caller what to keep.
std::size_t EndpointCore::send_now(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                                   std::size_t segment) {
  if (segment > 0 && segment < size && !gso_) {
    // No segmentation offload: one datagram per packet.
    for (std::size_t offset = 0; offset < size; offset += segment) {
      std::size_t length = std::min(segment, size - offset);
      // Segment 0 sends a plain datagram. With 3000 bytes in segments of 1200, a socket that fills
      // at the third packet yields 2400.
      if (send_now(to, data + offset, length, 0) < length) return offset;
    }
    return size;
  }
  const bool segmented = segment > 0 && segment < size;
  for (;;) {
    if (platform::send_segmented(socket.native_handle(), reinterpret_cast<const sockaddr*>(to.data()),
                       static_cast<socklen_t>(to.size()), std::span(data, size), segment, MSG_DONTWAIT) >= 0) {
      return size;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // Taken as a refusal of segmentation itself: it is switched off for this socket for good, and
    // the repeated call takes the packet-by-packet branch.
    if (segmented && (errno == EIO || errno == EINVAL)) {
      gso_ = false;
      return send_now(to, data, size, segment);
    }
    // Other errors (an unreachable peer, say) lose the datagram; QUIC recovers or times out.
    return size;
  }
}

bool EndpointCore::send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                        std::size_t segment, const std::shared_ptr<ConnectionState>& waiting) {
  // While older bytes are blocked nothing new is tried, which keeps datagrams in order.
  std::size_t sent = blocked_sends_.empty() ? send_now(to, data, size, segment) : 0;
  if (sent == size) return true;
  // The rest is copied, as the caller may reuse its buffer. It starts on a packet boundary, so the
  // same segment size still splits it correctly.
  blocked_sends_.push_back({to, std::vector<std::uint8_t>(data + sent, data + size), segment});
  if (waiting) wait_for_writable(waiting);
  return false;
}

void EndpointCore::wait_for_writable(const std::shared_ptr<ConnectionState>& waiting) {
  // Held weakly, so waiting for the socket does not keep a connection alive.
  if (waiting) waiting_writers_.push_back(waiting);
  if (waiting_for_writable_) return;
  waiting_for_writable_ = true;
  socket.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](const std::error_code& ec) {
    self->waiting_for_writable_ = false;
    if (ec || self->closed) return;
    Work work(*self);
    self->on_writable();
  });
}

void EndpointCore::on_writable() {
  while (!blocked_sends_.empty()) {
    auto& front = blocked_sends_.front();
    std::size_t sent = send_now(front.to, front.bytes.data(), front.bytes.size(), front.segment);
    if (sent < front.bytes.size()) {
      front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<std::ptrdiff_t>(sent));
      // Null only renews the wait; the writers already listed stay until every blocked send is
      // gone.
      return wait_for_writable(nullptr);
    }
    blocked_sends_.pop_front();
  }
  // The list is emptied before any of them writes, so those that block again can join it afresh.
  // Duplicates collapse in want_write.
  auto writers = std::move(waiting_writers_);
  waiting_writers_.clear();
  for (auto& weak : writers) {
    if (auto connection = weak.lock()) want_write(connection);
  }
}

void EndpointCore::close_all() {
  if (closed) return;
  // Set before anything else, so that a nested call returns at once and later packets open no
  // connection.
  closed = true;
  std::vector<std::shared_ptr<ConnectionState>> all;
  for (auto& [id, connection] : connections_by_id) {
    if (std::find(all.begin(), all.end(), connection) == all.end()) all.push_back(connection);
  }
  for (auto& connection : all) connection->close(0, "endpoint closed");
  connections_by_id.clear();
  accept_waiters.complete_all(fail("endpoint closed"));
  accepted.clear();
  std::error_code ec;
  // Cancels the outstanding waits, whose handlers then release their references to the core.
  socket.close(ec);
}

}  // namespace bm::quic

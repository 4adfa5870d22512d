/*
 * Runs the egress dispatcher against a control rig and checks what captured packets turn into:
 * sessions, buffered frames, open requests and log lines. A test offers frames with a flow key to
 * the egress queue, lets the rig settle, then reads the session store, the requests recorded in
 * rig.sent and the captured log. The first packet of a granted flow creates a session and sends a
 * request, later ones join it, and packets without a grant are dropped. The remaining tests cover
 * a blocked or closed control queue, bursts, and the two ways the dispatcher ends.
 */
#include "agent/channel/egress_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "agent/support/captured_log.h"
#include "agent/support/control_rig.h"

namespace bm::agent {
namespace {

const std::string kMe = "a-me";
const std::string kPeer = "b-peer";
const std::string kBearer = "Dispatch_Bearer_x";
// Pseudo addresses: base + 1 + position of the end in the sorted set of ends.
const char* kPeerPseudo = "172.21.0.2";
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kAck = 0x10;

// A grant always runs from this end to the peer. An empty port is for protocols without ports, as
// with ICMP.
ChannelAuthorization grant(std::string channel, std::uint8_t protocol, std::optional<std::uint16_t> port) {
  ChannelAuthorization a;
  a.channel_uuid = std::move(channel);
  a.initiator_end_uuid = kMe;
  a.responder_end_uuid = kPeer;
  a.protocol = protocol;
  a.destination_port = port;
  return a;
}

SessionKey flow_key(std::uint8_t protocol, std::uint16_t local_port, const char* peer = kPeerPseudo,
                    std::uint16_t peer_port = 8080) {
  SessionKey key;
  key.protocol = protocol;
  key.my_ip = asio::ip::make_address("172.21.0.1");
  key.peer_ip = asio::ip::make_address(peer);
  if (protocol == kTcp || protocol == kUdp) {
    key.my_port = local_port;
    key.peer_port = peer_port;
  }
  return key;
}

// A length-prefixed IPv4 packet: a header of ihl words, then payload_size bytes, the TCP
// flags byte (offset 13 of the payload) set to tcp_flags when the payload reaches it.
Frame ipv4_frame(std::uint8_t protocol, std::uint8_t tcp_flags = kAck, std::uint8_t ihl = 5,
                 std::size_t payload_size = 20) {
  // The length counts 20 header bytes whatever ihl says, so a test can claim a header longer than
  // the packet. The prefix is four bytes, high byte first; its upper two stay zero because these
  // lengths fit in 16 bits.
  std::size_t length = 20 + payload_size;
  Frame frame = {0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  frame.resize(4 + length, 0);
  frame[4] = static_cast<std::uint8_t>(0x40 | ihl);
  frame[4 + 9] = protocol;
  // The index skips the 4-byte prefix and the claimed header. With ihl 5 it is 4 + 20 + 13 = 37,
  // which a 13-byte payload (37 bytes in all) just misses; the check below then leaves the flags
  // out rather than writing past the end.
  std::size_t flags_at = 4 + 4u * ihl + 13;
  if (flags_at < frame.size()) frame[flags_at] = tcp_flags;
  return frame;
}

// The dispatcher of one edge session over the control rig, with a mapper that grants
// TCP 8080, UDP 53 and ICMP from this end to the peer.
struct DispatcherRig {
  // The grants are in place before the dispatcher starts, and the settle lets it start before a
  // test offers its first frame.
  explicit DispatcherRig(EgressDispatcherInputs::Preparer preparer = {}) : prepare(std::move(preparer)) {
    mapper.update_authorizations({grant("c-tcp", kTcp, 8080), grant("c-udp", kUdp, 53),
                                  grant("c-icmp", kIcmp, std::nullopt)});
    asio::co_spawn(rig.io, run(), asio::detached);
    rig.settle();
  }
  // The dispatcher ends before the members it reports to go away.
  ~DispatcherRig() {
    rig.scope.stop();
    rig.settle();
  }
  // The running coroutine works on this object's members, so the rig must stay where it was built.
  DispatcherRig(const DispatcherRig&) = delete;
  DispatcherRig& operator=(const DispatcherRig&) = delete;

  asio::awaitable<void> run() {
    // Built apart from the co_await: g++ 12 destroys a braced temporary argument of an
    // awaited coroutine call twice.
    EgressDispatcherInputs inputs{kMe, rig.sessions, mapper, rig.control, kBearer, egress, rig.scope, prepare};
    co_await run_egress_dispatcher(std::move(inputs));
    // Set only once the dispatcher has returned, which is how the shutdown tests tell an exit from
    // a dispatcher still waiting.
    ended = true;
  }

  void offer(const SessionKey& key, Frame frame) {
    std::vector<EgressFrame> burst;
    burst.push_back({key, std::move(frame)});
    offer_burst(std::move(burst));
  }

  // Frames captured by one read, handed over at once.
  void offer_burst(std::vector<EgressFrame> burst) {
    const std::size_t size = burst.size();
    // The queue must take the whole burst. A failure here leaves only this helper, without
    // settling, and the calling test carries on.
    ASSERT_EQ(egress->offer(burst).accepted, size);
    rig.settle();
  }

  // Looks the key up under the store's lock and returns a copy of the session. The copy shares the
  // send buffer, the closing flag and the update time with the stored one, so a test can keep it
  // and still see what later packets change.
  std::optional<ChannelSession> find(const SessionKey& key) {
    auto lookup = [&]() -> asio::awaitable<std::optional<ChannelSession>> {
      co_return (co_await rig.sessions->lock())->find(key);
    };
    return rig.run(lookup());
  }

  EgressDispatcherInputs::Preparer prepare;
  CapturedLog log;
  // Declared before egress, whose initializer takes the executor from it.
  ControlRig rig;
  ChannelMapper mapper = ChannelMapper::with_base_address(*Ipv4Address::parse("172.21.0.0"));
  std::shared_ptr<EgressQueue> egress = make_egress_queue(rig.io.get_executor());
  bool ended = false;
};

// Counts whole lines that are equal to the given one, not lines that contain it, so a repeated
// message can be checked for its exact number.
std::size_t count_lines(const CapturedLog& log, const std::string& line) {
  auto messages = log.messages();
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), line));
}

TEST(EgressDispatcher, first_packet_of_a_flow_creates_an_initiator_session_and_asks_for_an_instance) {
  DispatcherRig d;
  auto key = flow_key(kTcp, 40000);
  d.offer(key, ipv4_frame(kTcp, kSyn));

  auto session = d.find(key);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->is_initiator);
  EXPECT_FALSE(session->is_established);
  EXPECT_EQ(session->channel_uuid, "c-tcp");
  EXPECT_EQ(session->initiator_end_uuid, kMe);
  EXPECT_FALSE(session->responder_end_uuid);
  EXPECT_EQ(session->initiator_ipv4_octets, Ipv4Address::parse("172.21.0.1"));
  EXPECT_EQ(session->responder_ipv4_octets, Ipv4Address::parse(kPeerPseudo));
  EXPECT_FALSE(session->stream_pair);
  EXPECT_FALSE(session->tcp_closing->load()) << "the first packet is not inspected";
  EXPECT_EQ(session->send_buffer->pending(), 1u);
  ASSERT_TRUE(session->instance_uuid);
  const std::string& instance = *session->instance_uuid;
  // The instance id has the form of a random (version 4) UUID: the third group starts with 4 and
  // the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(instance, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << instance;

  ASSERT_EQ(d.rig.sent.size(), 1u);
  // The whole request is compared, so the order of the headers and the empty body are fixed too,
  // and the id in it must be the one stored in the session.
  EXPECT_EQ(d.rig.sent[0], "POST /channel/c-tcp BrindleMoors/1.1\r\nAuthorization: Bearer Dispatch_Bearer_x\r\n"
                           "Channel-Instance-Id: " + instance + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(d.log.contains_line("[CHANNEL SESSION] [INFO] [---] Egress dispatcher started")) << d.log.text();
  EXPECT_TRUE(d.log.contains_line("[CHANNEL SESSION] [INFO] [---] Started channel session for UUID: c-tcp"))
      << d.log.text();
  // The request carries the bearer token, but the log must not show it.
  EXPECT_EQ(d.log.text().find(kBearer), std::string::npos);
}

TEST(EgressDispatcher, a_new_initiator_instance_is_prepared_once_its_open_request_is_written) {
  struct Prepared {
    std::optional<std::string> instance;
    std::size_t requests_written = 0;  // when the preparation went on
  };
  std::vector<Prepared> prepared;
  // The preparer has to exist before the rig it looks at, so it reaches the rig through this
  // pointer. It is set before the first offer, and no preparation starts earlier than that.
  ControlRig* rig = nullptr;
  DispatcherRig d([&](ChannelSession session, StopSignal request_written) -> asio::awaitable<void> {
    // The count is taken after this wait. A signal given before the request was written would
    // record 0 instead of 1.
    co_await request_written.wait();
    prepared.push_back({session.instance_uuid, rig->sent.size()});
  });
  rig = &d.rig;
  auto key = flow_key(kTcp, 40001);
  d.offer(key, ipv4_frame(kTcp, kSyn));
  d.offer(key, ipv4_frame(kTcp, kAck));  // a later packet of the flow prepares nothing

  auto session = d.find(key);
  ASSERT_TRUE(session);
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].instance, session->instance_uuid);
  EXPECT_EQ(prepared[0].requests_written, 1u);
  ASSERT_EQ(d.rig.sent.size(), 1u);
  EXPECT_NE(d.rig.sent[0].find("Channel-Instance-Id: " + session->instance_uuid.value_or("?")), std::string::npos);
}

TEST(EgressDispatcher, later_packets_of_the_flow_join_the_session_without_a_second_request) {
  DispatcherRig d;
  auto key = flow_key(kUdp, 5353, kPeerPseudo, 53);
  d.offer(key, ipv4_frame(kUdp));
  auto session = d.find(key);
  ASSERT_TRUE(session);
  // Putting the time back to the epoch makes any refresh show as a later time, without sleeping or
  // relying on the clock's resolution.
  const auto old = std::chrono::system_clock::time_point{};
  auto backdate = [&]() -> asio::awaitable<void> { *(co_await session->last_updated->lock()) = old; };
  d.rig.run(backdate());

  d.offer(key, ipv4_frame(kUdp));
  d.offer(key, ipv4_frame(kUdp));

  EXPECT_EQ(d.rig.sent.size(), 1u);
  EXPECT_EQ(d.rig.session_count(), 1u);
  EXPECT_EQ(session->send_buffer->pending(), 3u);
  auto read = [&]() -> asio::awaitable<std::chrono::system_clock::time_point> {
    co_return *(co_await session->last_updated->lock());
  };
  EXPECT_GT(d.rig.run(read()), old);
}

TEST(EgressDispatcher, every_session_gets_its_own_instance_id) {
  DispatcherRig d;
  // An echo request and its reply differ only in the ICMP direction of their keys.
  auto request = flow_key(kIcmp, 0);
  request.icmp_is_initiator = true;
  auto reply = flow_key(kIcmp, 0);
  d.offer(request, ipv4_frame(kIcmp));
  d.offer(reply, ipv4_frame(kIcmp));
  // Two flows of the same channel.
  d.offer(flow_key(kTcp, 40001), ipv4_frame(kTcp, kSyn));
  d.offer(flow_key(kTcp, 40002), ipv4_frame(kTcp, kSyn));

  std::vector<std::string> instances;
  for (const auto& key : {request, reply, flow_key(kTcp, 40001), flow_key(kTcp, 40002)}) {
    auto session = d.find(key);
    ASSERT_TRUE(session) << to_string(key);
    instances.push_back(*session->instance_uuid);
  }
  // std::unique removes only neighbouring duplicates, so the ids are sorted first.
  std::sort(instances.begin(), instances.end());
  EXPECT_EQ(std::unique(instances.begin(), instances.end()), instances.end());
  EXPECT_EQ(d.rig.sent.size(), 4u);
}

TEST(EgressDispatcher, packets_that_no_authorization_covers_are_dropped_every_time) {
  auto without_peer = flow_key(kTcp, 40000);
  without_peer.peer_ip.reset();
  struct Case {
    const char* name;
    SessionKey key;
  };
  const std::vector<Case> cases = {
      {"port not granted", flow_key(kTcp, 40000, kPeerPseudo, 22)},
      {"unknown destination", flow_key(kTcp, 40000, "172.21.0.9")},
      {"protocol not granted", flow_key(47, 0)},
      {"key without a destination", without_peer},
  };
  // Each case gets a fresh rig, so the sessions, requests and log lines of one case do not count
  // in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DispatcherRig d;
    d.offer(c.key, ipv4_frame(kTcp, kSyn));
    // The second offer shows that a refusal leaves nothing behind: the packet is looked up and
    // logged again, which gives two lines. The frame is the same TCP SYN in every case, so the key
    // alone decides.
    d.offer(c.key, ipv4_frame(kTcp, kSyn));
    EXPECT_EQ(d.rig.session_count(), 0u);
    EXPECT_TRUE(d.rig.sent.empty());
    EXPECT_EQ(count_lines(d.log, "[CHANNEL SESSION] [WARN] [---] No channel authorization found for the packet, dropping..."),
              2u)
        << d.log.text();
  }
}

TEST(EgressDispatcher, fin_or_rst_of_a_known_flow_marks_it_closing) {
  struct Case {
    const char* name;
    Frame frame;
    bool closing;
  };
  // The flags byte is looked for behind the claimed header. With ihl 6 it is at index 4 + 24 + 13
  // = 41 of a 44-byte frame and is found; with ihl 15 it would be at 77, past the end, and the
  // packet counts as not closing. In the last case the key says TCP but the packet's own protocol
  // byte says UDP, and that byte decides.
  const std::vector<Case> cases = {
      {"FIN", ipv4_frame(kTcp, kFin | kAck), true},
      {"RST", ipv4_frame(kTcp, kRst), true},
      {"ACK only", ipv4_frame(kTcp, kAck), false},
      {"SYN", ipv4_frame(kTcp, kSyn), false},
      {"options push the flags further", ipv4_frame(kTcp, kFin, 6, 20), true},
      {"header length past the end", ipv4_frame(kTcp, kFin, 15, 20), false},
      {"too short for the flags", ipv4_frame(kTcp, kFin, 5, 13), false},
      {"not TCP", ipv4_frame(kUdp, kFin), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DispatcherRig d;
    auto key = flow_key(kTcp, 40000);
    // The packet that creates the session is not inspected, so the frame under test has to come
    // second.
    d.offer(key, ipv4_frame(kTcp, kSyn));
    d.offer(key, c.frame);
    auto session = d.find(key);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->tcp_closing->load(), c.closing);
    // Both frames are buffered in every case, also when the header is malformed: the inspection
    // only sets the flag and never drops a packet.
    EXPECT_EQ(session->send_buffer->pending(), 2u);
  }
}

TEST(EgressDispatcher, a_closed_control_queue_leaves_the_session_for_the_reaper) {
  DispatcherRig d;
  d.rig.control.end_writer();
  auto key = flow_key(kTcp, 40000);
  d.offer(key, ipv4_frame(kTcp, kSyn));
  // The session is stored and stays stored although its request could not be sent.
  EXPECT_TRUE(d.find(key));
  EXPECT_TRUE(d.rig.sent.empty());
  EXPECT_TRUE(d.log.contains_line("[BASE WEBTRANSPORT] [WARN] [-->] Failed to send open channel request to control"))
      << d.log.text();
}

TEST(EgressDispatcher, a_full_control_queue_holds_up_no_packet_and_loses_no_request) {
  DispatcherRig d;
  // The edge takes the first message and then reads nothing until released.
  StopSignal release(d.rig.io.get_executor());
  d.rig.on_message = [&](const std::string&) -> asio::awaitable<void> { co_await release.wait(); };
  // One request is held by the blocked edge, kControlQueueCapacity fill the queue, and two more
  // find it full, so some requests have to wait outside the queue.
  const std::size_t flows = 1 + kControlQueueCapacity + 2;
  for (std::size_t i = 0; i < flows; ++i) {
    d.offer(flow_key(kTcp, static_cast<std::uint16_t>(40000 + i)), ipv4_frame(kTcp, kSyn));
  }
  ASSERT_EQ(d.rig.sent.size(), 1u);

  // Packets keep flowing past the waiting requests.
  auto first = flow_key(kTcp, 40000);
  d.offer(first, ipv4_frame(kTcp, kAck));
  auto late = flow_key(kTcp, 50000);
  d.offer(late, ipv4_frame(kTcp, kSyn));
  // The late flow got its session while the edge was still blocked; its request waits with the
  // others.
  EXPECT_EQ(d.rig.session_count(), flows + 1);
  EXPECT_EQ(d.find(first)->send_buffer->pending(), 2u);
  EXPECT_EQ(d.find(late)->send_buffer->pending(), 1u);

  release.stop();
  d.rig.settle();
  // One request for each of the first flows and one for the late flow. The second packet of the
  // first flow adds none.
  EXPECT_EQ(d.rig.sent.size(), flows + 1);
}

TEST(EgressDispatcher, a_burst_of_interleaved_flows_gives_each_flow_one_session_with_its_frames_in_order) {
  DispatcherRig d;
  const auto a = flow_key(kTcp, 40001);
  const auto b = flow_key(kTcp, 40002);
  std::vector<EgressFrame> burst;
  // Flow a has four frames and flow b two, interleaved so that a's frames are not all neighbours.
  // The FIN comes last for a, after the frame that created its session.
  for (const auto& [key, flags] : std::vector<std::pair<SessionKey, std::uint8_t>>{
           {a, kSyn}, {a, kAck}, {b, kSyn}, {a, kAck}, {b, kAck}, {a, kFin}}) {
    burst.push_back({key, ipv4_frame(kTcp, flags)});
  }
  d.offer_burst(std::move(burst));

  EXPECT_EQ(d.rig.sent.size(), 2u) << "one open request per flow";
  EXPECT_EQ(d.rig.session_count(), 2u);
  auto first = d.find(a);
  auto second = d.find(b);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->send_buffer->pending(), 4u);
  EXPECT_EQ(second->send_buffer->pending(), 2u);
  EXPECT_TRUE(first->tcp_closing->load()) << "the FIN later in the burst was inspected";
  EXPECT_FALSE(second->tcp_closing->load());
  // Takes frames without waiting until the buffer is empty. This drains it, so the pending counts
  // are checked before.
  auto take = [&](const ChannelSession& s) -> asio::awaitable<std::vector<Frame>> {
    std::vector<Frame> frames;
    while (auto frame = s.send_buffer->try_get()) frames.push_back(std::move(*frame));
    co_return frames;
  };
  const std::vector<Frame> want_a = {ipv4_frame(kTcp, kSyn), ipv4_frame(kTcp, kAck), ipv4_frame(kTcp, kAck),
                                     ipv4_frame(kTcp, kFin)};
  EXPECT_EQ(d.rig.run(take(*first)), want_a);
}

TEST(EgressDispatcher, a_burst_for_a_flow_whose_session_ended_starts_a_new_session) {
  DispatcherRig d;
  const auto key = flow_key(kTcp, 40003);
  d.offer(key, ipv4_frame(kTcp, kSyn));
  auto ended = d.find(key);
  ASSERT_TRUE(ended);
  // The ended session is both cancelled and removed from the store, so the next lookup of the same
  // key finds nothing and has to start afresh.
  ended->cancel();
  auto remove = [&]() -> asio::awaitable<void> { (co_await d.rig.sessions->lock())->remove_by_instance(*ended->instance_uuid); };
  d.rig.run(remove());

  std::vector<EgressFrame> burst;
  burst.push_back({key, ipv4_frame(kTcp, kSyn)});
  burst.push_back({key, ipv4_frame(kTcp, kAck)});
  d.offer_burst(std::move(burst));
  auto fresh = d.find(key);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->instance_uuid, ended->instance_uuid);
  // The first frame of the burst creates the session and the second joins it; neither goes to the
  // ended one.
  EXPECT_EQ(fresh->send_buffer->pending(), 2u);
  EXPECT_EQ(d.rig.sent.size(), 2u);
}

TEST(EgressDispatcher, ends_when_the_capture_side_closes_the_queue) {
  DispatcherRig d;
  d.offer(flow_key(kTcp, 40000), ipv4_frame(kTcp, kSyn));
  // Shows that the dispatcher was still running, so the exit checked below comes from closing the
  // queue.
  EXPECT_FALSE(d.ended);
  d.egress->close();
  d.rig.settle();
  EXPECT_TRUE(d.ended);
  EXPECT_TRUE(d.log.contains_line("[CHANNEL SESSION] [INFO] [---] Egress dispatcher exiting")) << d.log.text();
}

TEST(EgressDispatcher, ends_when_the_edge_session_stops) {
  DispatcherRig d;
  // The rig's destructor stops the scope once more, so stopping has to tolerate a second call.
  d.rig.scope.stop();
  d.rig.settle();
  EXPECT_TRUE(d.ended);
  EXPECT_TRUE(d.log.contains_line("[CHANNEL SESSION] [INFO] [---] Egress dispatcher exiting")) << d.log.text();
}

}  // namespace
}  // namespace bm::agent

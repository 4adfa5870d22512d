/*
 * Checks the map that holds channel sessions by key and finds them by instance id. A copied
 * session shares its byte counters, cancel flag and send buffer with the original, so the tests
 * keep copies and watch through them what the map does. Removing a session cancels it, closes its
 * buffer and moves its byte counts into the totals of the shared state, exactly once however many
 * paths reach it. Single-threaded tests go through each operation with small numbers, and the last
 * one lets many coroutines remove the same sessions at once while another keeps summing the
 * totals.
 */
#include "agent/channel/channel_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "agent/support/run_coroutine.h"
#include "common/memory_return.h"

namespace bm::agent {
namespace {

// Keys made here differ only in my_port, so the tests can name an entry by a small number.
SessionKey key_of(std::uint16_t port) {
  SessionKey key;
  key.protocol = 17;
  key.my_ip = asio::ip::make_address("172.21.0.1");
  key.my_port = port;
  key.peer_ip = asio::ip::make_address("172.21.0.2");
  key.peer_port = 53;
  return key;
}

// The counters are set through pointers that copies share, so a test can pass a copy to the map
// and still see the same values. An instance of nullopt means no id, which is not the same as an
// empty one.
ChannelSession session_with(const asio::any_io_executor& executor, std::optional<std::string> instance,
                            std::uint64_t sent = 0, std::uint64_t received = 0) {
  ChannelSession session = ChannelSession::create(executor, true);
  session.instance_uuid = std::move(instance);
  session.bytes_sent->store(sent);
  session.bytes_received->store(received);
  return session;
}

// The io_context is never run; it only supplies the executor that sessions need. The state is
// declared before the map because the map is built from it.
class SessionMap : public ::testing::Test {
 protected:
  asio::io_context io;
  SharedState state = SharedState::create();
  ChannelSessionMap map{state};
};

TEST_F(SessionMap, remove_by_instance_removes_exactly_the_entries_with_that_id) {
  struct Case {
    std::string name;
    std::string instance;
    std::size_t removed;
    std::vector<std::uint16_t> left;  // ports of the keys still in the map
  };
  // Ports 1 and 2 hold "a", port 3 an empty id and port 4 none. Removing "" must take port 3 and
  // leave port 4, which fails if a missing id is treated as an empty one.
  const std::vector<Case> cases = {
      {"unknown id leaves the map unchanged", "zzz", 0, {1, 2, 3, 4}},
      {"empty text removes only the entry whose id is empty", "", 1, {1, 2, 4}},
      {"both entries of one instance go at once", "a", 2, {3, 4}},
  };
  for (const auto& c : cases) {
    // A new map with its own state for each case keeps one removal from affecting the next.
    ChannelSessionMap fresh{SharedState::create()};
    fresh.insert(key_of(1), session_with(io.get_executor(), "a"));
    fresh.insert(key_of(2), session_with(io.get_executor(), "a"));
    fresh.insert(key_of(3), session_with(io.get_executor(), ""));
    fresh.insert(key_of(4), session_with(io.get_executor(), std::nullopt));
    EXPECT_EQ(fresh.remove_by_instance(c.instance), c.removed) << c.name;
    std::vector<std::uint16_t> left;
    for (std::uint16_t port = 1; port <= 4; ++port) {
      if (fresh.find(key_of(port))) left.push_back(port);
    }
    EXPECT_EQ(left, c.left) << c.name;
  }
}

// Looking up by instance after each kind of change finds exactly what a walk over the
// entries finds: no entry of an instance that left, none missed after a re-key or a
// replacement.
TEST_F(SessionMap, finds_by_instance_what_the_entries_hold_after_every_kind_of_change) {
  struct Case {
    std::string name;
    std::function<void(ChannelSessionMap&)> change;
  };
  const auto executor = io.get_executor();
  // Each change starts from "a" at port 1, "b" at port 2 and a session without an id at port 3.
  const std::vector<Case> cases = {
      {"nothing changed", [](ChannelSessionMap&) {}},
      {"taken out", [](ChannelSessionMap& m) { m.take(key_of(1)); }},
      {"removed", [](ChannelSessionMap& m) { m.remove(key_of(2)); }},
      {"re-keyed",
       [](ChannelSessionMap& m) {
         // Taking the session out and inserting it under port 9 must leave "a" findable at the new
         // key only.
         auto session = m.take(key_of(1));
         m.insert(key_of(9), *session);
       }},
      {"replaced by another instance",
       [executor](ChannelSessionMap& m) { m.insert(key_of(1), session_with(executor, "c")); }},
      {"replaced by a copy of itself",
       [](ChannelSessionMap& m) { m.insert(key_of(2), *m.find(key_of(2))); }},
      {"replaced by one without an id",
       [executor](ChannelSessionMap& m) { m.insert(key_of(2), session_with(executor, std::nullopt)); }},
      {"an instance removed", [](ChannelSessionMap& m) { m.remove_by_instance("a"); }},
      {"an instance removed, then back under another key",
       [executor](ChannelSessionMap& m) {
         // The same id comes back in a new session under port 5, so the lookup must have dropped
         // port 1 and accept the id again.
         m.remove_by_instance("a");
         m.insert(key_of(5), session_with(executor, "a"));
       }},
      {"cleared, then one added",
       [executor](ChannelSessionMap& m) {
         m.clear();
         m.insert(key_of(3), session_with(executor, "b"));
       }},
  };
  for (const auto& c : cases) {
    ChannelSessionMap fresh{SharedState::create()};
    fresh.insert(key_of(1), session_with(executor, "a"));
    fresh.insert(key_of(2), session_with(executor, "b"));
    fresh.insert(key_of(3), session_with(executor, std::nullopt));
    c.change(fresh);
    // The empty id is asked for as well although no case inserts it: the session without an id
    // must not turn up under it.
    for (const std::string instance : {"a", "b", "c", ""}) {
      std::optional<SessionKey> walked;
      // The plain walk is the reference. No case leaves one instance under two keys, so there is a
      // single right answer to compare with.
      for (const auto& [key, session] : fresh.entries()) {
        if (session.instance_uuid == instance) walked = key;
      }
      auto found = fresh.find_entry_by_instance(instance);
      EXPECT_EQ(found.has_value(), walked.has_value()) << c.name << ", instance " << instance;
      if (found && walked) {
        EXPECT_EQ(found->first, *walked) << c.name << ", instance " << instance;
        EXPECT_EQ(found->second.instance_uuid, instance) << c.name;
      }
    }
  }
}

// The text names every field in its order, the forwarding socket no set-up fills included.
TEST_F(SessionMap, a_session_text_names_every_field_in_order) {
  ChannelSession session = session_with(io.get_executor(), "a");
  const std::string text = to_string(session);
  const std::vector<std::string> fields = {
      "is_initiator: true",   "is_established: false", "webtransport_port: None", "udp_socket: None",
      "pseudo_wt_fwd_socket: None", "channel_uuid: None", "instance_uuid: Some(\"a\")",
      "initiator_end_uuid: None",   "responder_end_uuid: None", "stream_pair: None", "created: ",
      "last_updated: ",       "send_buffer: ",         "initiator_ipv4_octets: None",
      "responder_ipv4_octets: None", "bytes_sent: 0", "bytes_received: 0", "cancelled: false",
      "tcp_closing: false }"};
  // Each search starts where the previous field ended, so a field in the wrong place counts as
  // missing. After "is_initiator: true", found at p, the next search begins at p + 18.
  std::size_t at = 0;
  for (const auto& field : fields) {
    auto found = text.find(field, at);
    ASSERT_NE(found, std::string::npos) << field << " missing or out of order in " << text;
    at = found + field.size();
  }
}

TEST_F(SessionMap, a_copy_taken_from_the_map_acts_on_the_live_session) {
  map.insert(key_of(1), session_with(io.get_executor(), "a"));
  // The lookup returns a session by value, yet the changes made through it below must show in the
  // entry that stays in the map.
  ChannelSession copy = *map.find_by_instance("a");
  copy.bytes_sent->fetch_add(10);
  copy.cancel();
  ChannelSession live = *map.find(key_of(1));
  EXPECT_TRUE(live.cancelled->load());
  EXPECT_TRUE(live.send_buffer->closed());
  EXPECT_EQ(live.bytes_sent->load(), 10u);
}

TEST_F(SessionMap, removal_ends_the_session_and_moves_its_bytes_to_the_totals_once) {
  // This copy stays outside the map, so the flags can still be read once the entry is gone.
  ChannelSession removed = session_with(io.get_executor(), "a", 100, 7);
  map.insert(key_of(1), removed);
  map.insert(key_of(2), session_with(io.get_executor(), "b", 50, 3));

  EXPECT_EQ(map.remove_by_instance("a"), 1u);
  EXPECT_TRUE(removed.cancelled->load());
  EXPECT_TRUE(removed.send_buffer->closed());
  // The reaper's forced clean-up and a late close response reach the same session again.
  map.retire(removed);
  // The key is already free, so a second removal finds nothing and must add nothing to the closed
  // totals.
  EXPECT_EQ(map.remove(key_of(1)), std::nullopt);
  EXPECT_EQ(map.remove_by_instance("a"), 0u);

  EXPECT_EQ(state.closed_bytes_sent(), 100u);
  EXPECT_EQ(state.closed_bytes_received(), 7u);
  EXPECT_EQ(map.size(), 1u);
  ByteTotals totals = map.byte_totals();
  // The 100 bytes of the removed session now come from the closed totals and the other 50 from the
  // live entry. Counting the retired session again would give 250.
  EXPECT_EQ(totals.sent, 150u);
  EXPECT_EQ(totals.received, 10u);
}

TEST_F(SessionMap, clearing_ends_every_session_without_losing_its_bytes) {
  ChannelSession first = session_with(io.get_executor(), "a", 100, 1);
  ChannelSession second = session_with(io.get_executor(), std::nullopt, 20, 2);
  map.insert(key_of(1), first);
  map.insert(key_of(2), second);
  // Before the clear the sums come from the two live entries, afterwards from the closed totals
  // alone; both must be 100 + 20 sent and 1 + 2 received.
  ByteTotals before = map.byte_totals();
  EXPECT_EQ(map.clear(), 2u);
  EXPECT_EQ(map.size(), 0u);
  for (const auto& s : {first, second}) {
    EXPECT_TRUE(s.cancelled->load());
    EXPECT_TRUE(s.send_buffer->closed());
  }
  ByteTotals after = map.byte_totals();
  EXPECT_EQ(after.sent, before.sent);
  EXPECT_EQ(after.received, before.received);
  EXPECT_EQ(after.sent, 120u);
}

TEST_F(SessionMap, rekeying_keeps_the_session_live_and_counts_it_once) {
  ChannelSession session = session_with(io.get_executor(), "r", 30, 4);
  map.insert(SessionKey::relay_port(40000), session);
  // take() hands the session over without ending it, unlike remove(): it is not cancelled and the
  // closed totals stay at 0.
  ChannelSession working = *map.take(SessionKey::relay_port(40000));
  map.insert(key_of(1), working);
  EXPECT_FALSE(session.cancelled->load());
  EXPECT_EQ(state.closed_bytes_sent(), 0u);
  EXPECT_EQ(map.byte_totals().sent, 30u);

  // While an old and a re-inserted key both hold the instance it is still counted once.
  map.insert(SessionKey::relay_port(40000), working);
  // Two entries now share one session, so adding up the entries would give 60 bytes instead of 30.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.byte_totals().sent, 30u);
}

TEST_F(SessionMap, replacing_another_instance_keeps_its_bytes_but_not_the_session) {
  ChannelSession old_session = session_with(io.get_executor(), "old", 40, 0);
  map.insert(key_of(1), old_session);
  map.insert(key_of(1), session_with(io.get_executor(), "new", 5, 0));
  EXPECT_FALSE(old_session.cancelled->load());  // its tasks end by their own rules
  EXPECT_EQ(map.find(key_of(1))->instance_uuid, "new");
  // The 40 bytes of the replaced session moved to the closed totals, and the 5 of the new one are
  // live. Its bytes are kept although the session itself is not cancelled.
  EXPECT_EQ(map.byte_totals().sent, 45u);
}

// Close handlers, the reaper, the relay tasks and the main loop's clearing remove the
// same sessions at the same time while status readers sum the totals.
TEST_F(SessionMap, memory_is_handed_back_once_the_last_holder_of_a_removed_session_lets_go) {
  // This call uses up a release that is still pending, which would otherwise make the first check
  // below come out true.
  return_released_memory();  // whatever earlier tests left
  const std::string id = "0e0e0e0e-0000-4000-8000-000000000001";
  // An optional lets the test drop this copy, the last holder of the session, at a chosen moment.
  std::optional<ChannelSession> task_copy = session_with(io.get_executor(), id);
  map.insert(key_of(1), *task_copy);
  map.remove_by_instance(id);
  // The map has let go of the session but the copy has not, so there is nothing to hand back yet.
  EXPECT_FALSE(return_released_memory()) << "a task of the instance still holds it";
  task_copy.reset();
  EXPECT_TRUE(return_released_memory());
  EXPECT_FALSE(return_released_memory()) << "once per release";
}

// A task that waits for a session to go takes the signal, looks, then waits: every way a
// session leaves the map must stop it, and a re-key or a look must not.
TEST_F(SessionMap, every_removal_stops_the_signal_taken_before_it) {
  struct Case {
    std::string name;
    std::function<void(ChannelSessionMap&)> change;
    bool stops;
  };
  // The last three rows and the re-key between them guard against needless wake-ups: nothing
  // leaves the map for good, so a waiting task must not be stopped.
  const std::vector<Case> cases = {
      {"remove by key", [](ChannelSessionMap& m) { m.remove(key_of(1)); }, true},
      {"remove by instance", [](ChannelSessionMap& m) { m.remove_by_instance("a"); }, true},
      {"clear", [](ChannelSessionMap& m) { m.clear(); }, true},
      {"replaced by another instance",
       [this](ChannelSessionMap& m) { m.insert(key_of(1), session_with(io.get_executor(), "b")); }, true},
      {"remove of an absent key", [](ChannelSessionMap& m) { m.remove(key_of(9)); }, false},
      {"remove of an absent instance", [](ChannelSessionMap& m) { m.remove_by_instance("zzz"); }, false},
      {"re-key", [](ChannelSessionMap& m) { m.insert(key_of(2), *m.take(key_of(1))); }, false},
      {"lookups", [](ChannelSessionMap& m) { (void)m.find_by_instance("a"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelSessionMap fresh{SharedState::create()};
    fresh.insert(key_of(1), session_with(io.get_executor(), "a"));
    // The signal is taken before the change; one taken afterwards would wait for the next removal
    // and miss this one.
    StopSignal signal = fresh.next_removal(io.get_executor());
    c.change(fresh);
    EXPECT_EQ(signal.stopped(), c.stops);
    // Once stopped, the next waiter gets a fresh signal.
    EXPECT_FALSE(fresh.next_removal(io.get_executor()).stopped());
  }
}

// Many coroutines remove the same 300 sessions by instance, by key, through a copy and by
// clearing, while a reader sums the totals. Whatever the order, each session must be counted once
// and no sample may be lower than the one before.
TEST(SessionMapRace, totals_never_shrink_and_no_session_is_counted_twice) {
  constexpr int kSessions = 300;
  ThreadedRuntime runtime(8);
  SharedState state = SharedState::create();
  ChannelSessions sessions = make_channel_sessions(runtime.executor(), state);

  std::vector<ChannelSession> copies;
  std::uint64_t expected_sent = 0;
  std::uint64_t expected_received = 0;
  // The closure is a temporary that lives only until this statement ends, so the coroutine must
  // not outlast the call to run.
  runtime.run([&]() -> asio::awaitable<void> {
    auto map = co_await sessions->lock();
    for (int i = 0; i < kSessions; ++i) {
      // Session 0 has 1000 bytes sent and 2000 received, session 299 has 1299 and 2598. The sent
      // counts add up to 344850, and one session lost or counted twice changes that sum.
      auto sent = static_cast<std::uint64_t>(1000 + i);
      ChannelSession s = session_with(runtime.executor(), "inst-" + std::to_string(i), sent, 2 * sent);
      map->insert(key_of(static_cast<std::uint16_t>(i)), s);
      // Every tenth session also sits under a relay port key, as during a re-key, so 30 sessions
      // have two entries that must count as one.
      if (i % 10 == 0) map->insert(SessionKey::relay_port(static_cast<std::uint16_t>(i)), s);
      copies.push_back(s);
      expected_sent += sent;
      expected_received += 2 * sent;
    }
  }());

  std::atomic<bool> removing{true};
  // Each sample is taken under the lock, which is released at the end of each round so that the
  // removers get their turn. A session that left the live entries before its bytes reached the
  // closed totals would show up as a shrink.
  auto reader = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<int> {
        int shrinks = 0;
        ByteTotals last;
        while (removing.load()) {
          auto map = co_await sessions->lock();
          ByteTotals now = map->byte_totals();
          if (now.sent < last.sent || now.received < last.received) ++shrinks;
          last = now;
        }
        co_return shrinks;
      },
      asio::use_future);

  std::vector<std::future<void>> removers;
  // The coroutine body is passed by value because its captures live in the closure, which co_spawn
  // keeps until the coroutine ends.
  auto spawn = [&](auto body) { removers.push_back(asio::co_spawn(runtime.executor(), body, asio::use_future)); };
  // Each session gets three removers, and three clears are added at i = 50, 150 and 250. Whichever
  // comes first does the counting, and the others must find nothing left to count.
  for (int i = 0; i < kSessions; ++i) {
    std::string instance = "inst-" + std::to_string(i);
    auto port = static_cast<std::uint16_t>(i);
    ChannelSession copy = copies[static_cast<std::size_t>(i)];
    spawn([=]() -> asio::awaitable<void> {  // close handler
      auto map = co_await sessions->lock();
      map->remove_by_instance(instance);
    });
    spawn([=]() -> asio::awaitable<void> {  // reaper, by key
      auto map = co_await sessions->lock();
      map->remove(key_of(port));
    });
    spawn([=]() -> asio::awaitable<void> {  // reaper's forced clean-up through its copy
      auto map = co_await sessions->lock();
      // The copy may belong to a session that has already left the map, so retire has to notice by
      // itself that the bytes were moved before.
      map->retire(copy);
      map->remove_by_instance(instance);
    });
    if (i % 100 == 50) {
      spawn([=]() -> asio::awaitable<void> {  // main loop after an edge session
        auto map = co_await sessions->lock();
        map->clear();
      });
    }
  }
  // Waiting for the removers before clearing the flag keeps the reader sampling during the whole
  // removal; get() also rethrows an exception from a remover.
  for (auto& r : removers) r.get();
  removing.store(false);

  EXPECT_EQ(reader.get(), 0);
  // Each session has been removed by now, so the closed totals alone must equal the sums collected
  // at insertion.
  EXPECT_EQ(state.closed_bytes_sent(), expected_sent);
  EXPECT_EQ(state.closed_bytes_received(), expected_received);
  for (const auto& copy : copies) EXPECT_TRUE(copy.cancelled->load());
}

}  // namespace
}  // namespace bm::agent

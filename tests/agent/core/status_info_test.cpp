/*
 * Checks the status document as exact JSON text and the list of reachable ends behind it. The
 * fixture keeps the session map, the shared edge state and the mapper that build_status reads; a
 * test changes these first and then calls document, which runs the coroutine and serialises its
 * result. Comparing whole strings fixes the key order and the use of null as well as the values.
 * The last test calls reachable_ends directly with a table of authorizations.
 */
#include "agent/core/status_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "agent/support/captured_log.h"
#include "agent/support/run_coroutine.h"

namespace bm::agent {
namespace {

const std::string kMe = "11111111-1111-4111-8111-111111111111";
const std::string kOffice = "22222222-2222-4222-8222-222222222222";
const std::string kLaptop = "33333333-3333-4333-8333-333333333333";
const std::string kOther = "44444444-4444-4444-8444-444444444444";

// The names default to none, which lets a case tell an absent name from an empty one.
ChannelAuthorization authorization(std::string channel, std::string initiator, std::string responder,
                                   std::optional<std::string> initiator_name = std::nullopt,
                                   std::optional<std::string> responder_name = std::nullopt) {
  ChannelAuthorization a;
  a.channel_uuid = std::move(channel);
  a.initiator_end_uuid = std::move(initiator);
  a.responder_end_uuid = std::move(responder);
  a.protocol = 6;
  a.initiator_end_name = std::move(initiator_name);
  a.responder_end_name = std::move(responder_name);
  return a;
}

class StatusDocument : public ::testing::Test {
 protected:
  std::string document(const RegistrationSummary& registration) {
    return to_json(run_coroutine(io, build_status(registration, sessions, state, mapper))).dump();
  }
  asio::io_context io;
  SharedState state = SharedState::create();
  // Built from io and state, so both must be declared above it.
  ChannelSessions sessions = make_channel_sessions(io.get_executor(), state);
  ChannelMapper mapper = ChannelMapper::with_base_address(*Ipv4Address::parse("172.21.0.0"));
};

TEST_F(StatusDocument, fresh_registered_agent_before_its_first_edge_session) {
  EXPECT_EQ(document({kMe, "https://am.example:8443"}),
            R"({"registration":{"registered":true,"end_uuid":")" + kMe +
                R"(","auth_manager_endpoint":"https://am.example:8443"},"edge":{"connected":false,"endpoint":null},)"
                R"("sessions":{"count":0,"total_bytes_sent":0,"total_bytes_received":0},"reachable_ends":[]})");
  // An empty summary gives null for the UUID and the endpoint, not empty strings, and registered
  // turns false.
  EXPECT_EQ(document({}),
            R"({"registration":{"registered":false,"end_uuid":null,"auth_manager_endpoint":null},)"
            R"("edge":{"connected":false,"endpoint":null},)"
            R"("sessions":{"count":0,"total_bytes_sent":0,"total_bytes_received":0},"reachable_ends":[]})");
}

TEST_F(StatusDocument, connected_agent_with_traffic_and_reachable_ends_from_the_mapper) {
  CapturedLog log;  // the mapper's console notes
  // Two authorizations join this end with the office end (once each way, same name);
  // the third joins two other ends and contributes nothing.
  mapper.update_authorizations({
      authorization("c1", kMe, kOffice, "me", "Büro \"A\""),
      authorization("c2", kOffice, kMe, "Büro \"A\"", "me"),
      authorization("c3", kLaptop, kOther, "laptop", "other"),
  });
  state.set_edge_connected(true);
  state.set_edge_endpoint("https://55555555-5555-4555-8555-555555555555:443");
  // The captures live in the lambda object, not in the coroutine. The temporary lasts until this
  // whole statement ends, and run_coroutine has finished the coroutine by then.
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    auto map = co_await sessions->lock();
    ChannelSession removed = ChannelSession::create(io.get_executor(), true);
    // Set before the insert, because remove_by_instance below finds the session by this value.
    removed.instance_uuid = "gone";
    removed.bytes_sent->store(100);
    removed.bytes_received->store(1000);
    map->insert(SessionKey::relay_port(1), removed);
    ChannelSession live = ChannelSession::create(io.get_executor(), false);
    live.bytes_sent->store(50);
    // The value is 2^64 - 995. Adding the removed session's 1000 gives 2^64 + 5, which an unsigned
    // 64-bit sum stores as 5.
    live.bytes_received->store(18446744073709551615ULL - 994);  // with 1000 more the sum wraps to 5
    map->insert(SessionKey::relay_port(2), live);
    // Removing a session lowers the count but must keep its traffic in the totals: one session is
    // left, yet the bytes sent are 100 + 50 = 150.
    map->remove_by_instance("gone");
  }());

  // The office end appears once although c1 and c2 both name it, and the quotes inside its name
  // come out escaped.
  EXPECT_EQ(document({kMe, "https://am.example"}),
            R"({"registration":{"registered":true,"end_uuid":")" + kMe +
                R"(","auth_manager_endpoint":"https://am.example"},)"
                R"("edge":{"connected":true,"endpoint":"https://55555555-5555-4555-8555-555555555555:443"},)"
                R"("sessions":{"count":1,"total_bytes_sent":150,"total_bytes_received":5},)"
                R"("reachable_ends":[{"end_uuid":")" +
                kOffice + R"(","end_name":"Büro \"A\""}]})");
}

TEST(ReachableEnds, lists_each_other_end_once_in_authorization_order) {
  struct Case {
    std::string name;
    std::vector<ChannelAuthorization> authorizations;
    std::string me;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Where the first name wins, c1 lists the office end without a name, so its entry stays empty
  // and the "office" of c2 does not fill it in. In the last case the own UUID is empty: c1 matches
  // through its empty initiator, while c2 has no empty side and is skipped.
  const std::vector<Case> cases = {
      {"none", {}, kMe, {}},
      {"initiator side names the responder",
       {authorization("c1", kMe, kOffice, "me", "office")}, kMe, {{kOffice, "office"}}},
      {"responder side names the initiator",
       {authorization("c1", kLaptop, kMe, "laptop", "me")}, kMe, {{kLaptop, "laptop"}}},
      {"absent name is empty", {authorization("c1", kMe, kOffice)}, kMe, {{kOffice, ""}}},
      {"neither side is skipped", {authorization("c1", kLaptop, kOther, "l", "o")}, kMe, {}},
      {"first authorization's name wins",
       {authorization("c1", kMe, kOffice), authorization("c2", kOffice, kMe, "office", "me")},
       kMe,
       {{kOffice, ""}}},
      {"order kept",
       {authorization("c1", kMe, kOffice, "", "office"), authorization("c2", kLaptop, kMe, "laptop", "")},
       kMe,
       {{kOffice, "office"}, {kLaptop, "laptop"}}},
      {"unregistered end matches only empty uuids",
       {authorization("c1", "", kOffice, "", "office"), authorization("c2", kMe, kLaptop)},
       "",
       {{kOffice, "office"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // Turned into pairs so that one comparison covers the UUIDs, the names and their order, and a
    // failure can print both lists.
    for (const auto& end : reachable_ends(c.authorizations, c.me)) got.emplace_back(end.end_uuid, end.end_name);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace bm::agent

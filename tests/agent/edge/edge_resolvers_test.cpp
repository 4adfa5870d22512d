/*
 * Checks how two resolvers turn "name:port" text into a UDP endpoint: one looks the name up in a
 * list and may find nothing, the other ignores the name and answers loopback.
 */
#include "agent/edge/edge_resolvers.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace bm::agent {
namespace {

std::optional<asio::ip::udp::endpoint> resolve(const EdgeNameResolver& resolver, std::string text) {
  asio::io_context io;
  auto result = asio::co_spawn(io, resolver.resolve(std::move(text)), asio::use_future);
  // Runs until the coroutine has finished, so the future is ready and get() does not block.
  io.run();
  return result.get();
}

std::string shown(const std::optional<asio::ip::udp::endpoint>& e) {
  return e ? e->address().to_string() + ":" + std::to_string(e->port()) : "none";
}

TEST(EdgeNameResolver, maps_edge_uuids_to_listed_addresses_with_the_url_port) {
  EdgeNameResolver resolver({EdgeInfo{"edge-a", "https://edge-a:4433", "10.1.2.3", 4433},
                             EdgeInfo{"edge-b", "https://edge-b:443", "localhost", 443},
                             EdgeInfo{"edge-a", "https://edge-a:1", "10.9.9.9", 1}});
  // Text without a colon gets port 443, while an empty or unreadable port after a colon falls back
  // to the entry's own 4433.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"edge-a:4433", "10.1.2.3:4433"},  // first matching entry
      {"edge-a:8443", "10.1.2.3:8443"},  // the URL's port, not edge_port
      {"edge-a", "10.1.2.3:443"},        // no colon
      {"edge-a:70000", "10.1.2.3:4433"}, // unreadable port
      {"edge-a:+80", "10.1.2.3:80"},
      {"edge-a:", "10.1.2.3:4433"},
      {"edge-b:9000", "127.0.0.1:9000"}, // a host name goes to the system resolver, IPv4 first
      {"unknown:4433", "none"},
      {"EDGE-A:4433", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(resolve(resolver, c.text)), c.want) << c.text;
}

TEST(AlwaysLocalResolver, answers_loopback_with_the_given_port) {
  AlwaysLocalResolver resolver;
  // There is no listed port to fall back on here, so a missing and an unreadable one both give
  // 443.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"end-uuid:5000", "127.0.0.1:5000"},
      {"end-uuid:abc", "127.0.0.1:443"},
      {"end-uuid", "127.0.0.1:443"},
      {"end-uuid:70000", "127.0.0.1:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(resolver.resolve(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace bm::agent

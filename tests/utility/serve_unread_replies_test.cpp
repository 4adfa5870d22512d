// A real serve process met by clients that send and never read what they are sent: each
// may cost the server only a small fixed amount of memory, and others are answered
// promptly meanwhile.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "utility/support/raw_http.h"
#include "utility/support/raw_http2.h"
#include "utility/support/serve_process.h"

namespace bm::test {
namespace {

constexpr long kMaxGrowthKib = 32 * 1024;
// How long the server is watched while the client sends and does not read.
constexpr auto kWatched = std::chrono::seconds(3);

long memory_kib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return 0;
}

// The web UI's largest stylesheet, by its path on the server.
std::string stylesheet() {
  std::filesystem::path largest;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(BM_BINARY_DIR) + "/web-ui/dist/assets"))
    if (entry.path().extension() == ".css" && (largest.empty() || entry.file_size() > std::filesystem::file_size(largest)))
      largest = entry.path();
  return "/assets/" + largest.filename().string();
}

// What a client sends, all at once, without reading a byte.
struct Unreading {
  std::string name;
  std::function<std::string(const ServeProcess&)> bytes;
};

TEST(ServeUnreadReplies, a_client_that_never_reads_costs_little_and_holds_up_no_one) {
  const std::string asset = stylesheet();
  const std::vector<Unreading> clients = {
      {"HTTP/1.1, 1,000 pipelined requests for the stylesheet",
       [&](const ServeProcess& server) {
         std::string bytes;
         for (int i = 0; i < 1000; ++i) bytes += server.request("GET", asset);
         return bytes;
       }},
      {"HTTP/2, 64 MB of PINGs",
       [](const ServeProcess&) {
         const std::string ping = RawHttp2Connection::ping();
         std::string bytes = RawHttp2Connection::preface();
         bytes.reserve(bytes.size() + 4'000'000 * ping.size());
         for (int i = 0; i < 4'000'000; ++i) bytes += ping;
         return bytes;
       }},
      {"HTTP/2, 2,400 streams for the stylesheet, windows open",
       [&](const ServeProcess& server) {
         std::string bytes = RawHttp2Connection::preface(true);
         for (int i = 0; i < 2400; ++i)
           bytes += RawHttp2Connection::get(2 * i + 1, server.port(), asset, server.token());
         return bytes;
       }},
  };
  for (const auto& client : clients) {
    SCOPED_TRACE(client.name);
    ServeProcess server;
    ASSERT_TRUE(server.ready()) << server.output();
    // Served once before the baseline, so that its first use is not counted.
    auto warm = http_exchange(server.port(), server.request("GET", asset));
    ASSERT_TRUE(warm && warm->status == 200);
    const pid_t pid = server.process().pid();
    const long baseline = memory_kib(pid, "VmRSS:");

    const std::string bytes = client.bytes(server);
    RawHttpConnection unreading(server.port());
    ASSERT_TRUE(unreading.connected());
    // The send blocks once the server stops reading: it ends when the socket is shut.
    std::thread sender([&] { (void)unreading.send(bytes); });

    int answered = 0;
    std::string late;  // the first /api/version not answered within a second
    for (auto end = std::chrono::steady_clock::now() + kWatched; late.empty() && std::chrono::steady_clock::now() < end;) {
      RawHttpConnection other(server.port());
      auto reply = other.send(server.request("GET", "/api/version")) ? other.read_reply(false, 1000) : std::nullopt;
      if (!reply || reply->status != 200) late = fmt::format("/api/version after {} answered", answered);
      ++answered;
    }
    const long peak = memory_kib(pid, "VmHWM:");
    ::shutdown(unreading.fd(), SHUT_RDWR);
    sender.join();
    EXPECT_EQ(late, "") << "not answered within a second";
    EXPECT_LT(peak - baseline, kMaxGrowthKib) << "peak resident memory grew by this many KiB";
  }
}

}  // namespace
}  // namespace bm::test

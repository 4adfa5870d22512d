#include "shared/status_client.h"
#include "shared/status_client_async.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace bm::shared {
namespace {

// A listener on a private path that sends `reply` on the first connection and then holds
// it open until `hold_open` is false (or closes it at once).
class FakeStatusListener {
 public:
  FakeStatusListener(const std::filesystem::path& path, std::string reply, bool hold_open)
      : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, reply = std::move(reply), hold_open] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      for (std::size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (hold_open) {
        char byte;
        (void)::read(client, &byte, 1);  // until the reader gives up and closes
      }
      ::close(client);
    });
  }
  ~FakeStatusListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

// The client for an Asio loop, run on a loop of its own; `meanwhile` is posted to that
// loop after the read has started.
Result<std::string> read_on_a_loop(const std::string& path, std::chrono::milliseconds time_limit,
                                   std::size_t max_bytes = kMaxStatusBytes, std::function<void()> meanwhile = {}) {
  asio::io_context loop;
  std::optional<Result<std::string>> outcome;
  async_read_status_document(
      loop.get_executor(), path, [&](Result<std::string> done) { outcome = std::move(done); }, time_limit, max_bytes);
  if (meanwhile) asio::post(loop, meanwhile);
  loop.run();
  if (!outcome) return fail("the loop ran out without an outcome");
  return std::move(*outcome);
}

struct Reader {
  const char* name;
  std::function<Result<std::string>(const std::string&, std::chrono::milliseconds, std::size_t)> read;
};

// Both clients must give the same outcomes.
const Reader kReaders[] = {
    {"blocking", [](const std::string& path, std::chrono::milliseconds time_limit,
                    std::size_t max_bytes) { return read_status_document(path, time_limit, max_bytes); }},
    {"on a loop", [](const std::string& path, std::chrono::milliseconds time_limit,
                     std::size_t max_bytes) { return read_on_a_loop(path, time_limit, max_bytes); }},
};

TEST(StatusClient, reads_the_whole_document) {
  for (const auto& reader : kReaders) {
    test::TempDir dir;
    FakeStatusListener listener(dir / "s.sock", R"({"edge_connected":true})", false);
    auto text = reader.read(listener.path(), kStatusTimeLimit, kMaxStatusBytes);
    EXPECT_EQ(text.value_or(text.error().message), R"({"edge_connected":true})") << reader.name;
  }
}

TEST(StatusClient, names_what_went_wrong) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // none: nothing listens
    bool hold_open;
    std::size_t max_bytes;
    std::string want;
  };
  const Case cases[] = {
      {"never finishes", "{\"partial\":", true, kMaxStatusBytes, "timed out waiting for the status document"},
      {"oversized", std::string(5000, 'x'), true, 4096, "status document is longer than 4096 bytes"},
      {"not UTF-8", std::string("\xff\xfe", 2), false, kMaxStatusBytes, "stream did not contain valid UTF-8"},
      {"nothing listens", std::nullopt, false, kMaxStatusBytes, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    for (const auto& reader : kReaders) {
      test::TempDir dir;
      std::optional<FakeStatusListener> listener;
      if (c.reply) listener.emplace(dir / "s.sock", *c.reply, c.hold_open);
      auto text = reader.read((dir / "s.sock").string(), std::chrono::milliseconds(300), c.max_bytes);
      ASSERT_FALSE(text.has_value()) << c.name << ", " << reader.name;
      EXPECT_EQ(text.error().message, c.want) << c.name << ", " << reader.name;
    }
  }
}

// A listener that answers nobody until open(): connections wait in its queue (a full one
// when the backlog is 0), then each is accepted and given `reply`.
class GatedStatusListener {
 public:
  GatedStatusListener(const std::string& path, std::string reply, int backlog) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    if (backlog > 0) return;
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        break;
      }
      queued_.push_back(fd);
    }
  }
  ~GatedStatusListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (int fd : queued_) ::close(fd);
  }
  void open() {
    thread_ = std::thread([this] {
      for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(client))
        (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    });
  }

 private:
  std::string reply_;
  int fd_ = -1;
  std::vector<int> queued_;
  std::thread thread_;
};

// What a stopped agent, or anyone who bound the path first and never accepts, looks like:
// a listener whose queue is full.
TEST(StatusClient, gives_up_on_a_listener_whose_queue_is_full) {
  test::TempDir dir;
  const std::string path = (dir / "s.sock").string();
  std::optional<GatedStatusListener> listener;
  listener.emplace(path, "", 0);

  auto reading = std::async(std::launch::async, [&] { return read_status_document(path, std::chrono::milliseconds(300)); });
  auto probing = std::async(std::launch::async, [&] { return status_socket_accepts(path, std::chrono::milliseconds(300)); });
  auto looping = std::async(std::launch::async, [&] { return read_on_a_loop(path, std::chrono::milliseconds(300)); });
  // A connect without a limit waits until the listener goes away; this wait only keeps
  // the test from hanging with it.
  bool gave_up = reading.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                 probing.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                 looping.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  listener.reset();
  EXPECT_TRUE(gave_up) << "the connect waited for the full queue";
  auto text = reading.get();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "timed out connecting to the status socket");
  auto looped = looping.get();
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().message, "timed out connecting to the status socket");
  auto probe = probing.get();
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().message, "timed out connecting to the status socket");
}

// While the listener keeps the client waiting (in its full queue, or connected but
// silent), the loop goes on: here it is the loop that lets the listener answer.
TEST(StatusClientOnALoop, waits_without_holding_up_its_loop) {
  for (int backlog : {0, 4}) {
    test::TempDir dir;
    const std::string path = (dir / "s.sock").string();
    GatedStatusListener listener(path, R"({"edge_connected":true})", backlog);
    auto text = read_on_a_loop(path, std::chrono::seconds(20), kMaxStatusBytes, [&] { listener.open(); });
    EXPECT_EQ(text.value_or(text.error().message), R"({"edge_connected":true})") << "backlog " << backlog;
  }
}

TEST(StatusClient, health_probe_needs_a_listener) {
  test::TempDir dir;
  EXPECT_FALSE(status_socket_accepts((dir / "absent.sock").string()).has_value());
  FakeStatusListener listener(dir / "s.sock", "{}", false);
  EXPECT_TRUE(status_socket_accepts(listener.path()).has_value());
}

}  // namespace
}  // namespace bm::shared

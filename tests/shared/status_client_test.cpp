#include "shared/status_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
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

TEST(StatusClient, reads_the_whole_document) {
  test::TempDir dir;
  FakeStatusListener listener(dir / "s.sock", R"({"edge_connected":true})", false);
  EXPECT_EQ(read_status_document(listener.path()).value(), R"({"edge_connected":true})");
}

TEST(StatusClient, gives_up_on_a_listener_that_never_finishes) {
  test::TempDir dir;
  FakeStatusListener listener(dir / "s.sock", "{\"partial\":", true);
  auto start = std::chrono::steady_clock::now();
  auto text = read_status_document(listener.path(), std::chrono::milliseconds(200));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "timed out waiting for the status document");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(StatusClient, refuses_an_oversized_document) {
  test::TempDir dir;
  FakeStatusListener listener(dir / "s.sock", std::string(5000, 'x'), true);
  auto text = read_status_document(listener.path(), std::chrono::seconds(30), 4096);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "status document is longer than 4096 bytes");
}

// What a stopped agent, or anyone who bound the path first and never accepts, looks like:
// a listener whose queue is full.
TEST(StatusClient, gives_up_on_a_listener_whose_queue_is_full) {
  test::TempDir dir;
  const std::string path = (dir / "s.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }

  auto reading = std::async(std::launch::async, [&] { return read_status_document(path, std::chrono::milliseconds(300)); });
  auto probing = std::async(std::launch::async, [&] { return status_socket_accepts(path, std::chrono::milliseconds(300)); });
  // A connect without a limit waits until the listener goes away; this wait only keeps
  // the test from hanging with it.
  bool gave_up = reading.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                 probing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::close(listener);
  EXPECT_TRUE(gave_up) << "the connect waited for the full queue";
  auto text = reading.get();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "timed out connecting to the status socket");
  auto probe = probing.get();
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().message, "timed out connecting to the status socket");
  for (int fd : queued) ::close(fd);
}

TEST(StatusClient, health_probe_needs_a_listener) {
  test::TempDir dir;
  EXPECT_FALSE(status_socket_accepts((dir / "absent.sock").string()).has_value());
  FakeStatusListener listener(dir / "s.sock", "{}", false);
  EXPECT_TRUE(status_socket_accepts(listener.path()).has_value());
}

}  // namespace
}  // namespace bm::shared

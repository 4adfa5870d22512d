#include "shared/status_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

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

TEST(StatusClient, health_probe_needs_a_listener) {
  test::TempDir dir;
  EXPECT_FALSE(status_socket_accepts((dir / "absent.sock").string()).has_value());
  FakeStatusListener listener(dir / "s.sock", "{}", false);
  EXPECT_TRUE(status_socket_accepts(listener.path()).has_value());
}

}  // namespace
}  // namespace bm::shared

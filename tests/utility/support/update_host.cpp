/*
 * Moves the calling thread into fresh namespaces, puts a private hosts file and a TLS server
 * there, and answers GET requests from a table of handlers. set_up returns a reason on its first
 * failure and an empty string on success, which decides ready(); the destructor undoes whatever
 * part was reached. The server's threads look up handlers and count requests while the test
 * changes and reads them, so both maps are guarded by mutex_.
 */
#include "utility/support/update_host.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "common/error.h"
#include "common/process_runner.h"
#include "support/test_pki.h"

namespace bm::utility::test {

UpdateHost::UpdateHost(std::string host) : host_(std::move(host)) {
  // A client that gives up mid-answer must not end the test process through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  error_ = set_up();
}

std::string UpdateHost::set_up() {
  // Namespaces belong to threads, hence thread-self; these descriptors are the way back for the
  // destructor.
  original_net_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  original_mnt_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (original_net_ < 0 || original_mnt_ < 0) return "cannot open the current namespaces";
  // Before the server thread starts, since a new thread inherits the namespaces of the one that
  // makes it.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "unshare: " + os_error_text(errno);
  // Without this the hosts mount below could spread to the namespace the thread came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private: " + os_error_text(errno);
  auto up = run_process({"/usr/sbin/ip", "link", "set", "lo", "up"});
  if (!up || up->exit_code != 0) return "ip link set lo up failed";
  auto hosts = dir_.write("hosts", "127.0.0.1 localhost\n127.0.0.1 " + host_ + "\n");
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return "bind-mount hosts: " + os_error_text(errno);
  hosts_mounted_ = true;

  bm::test::TestCa ca("Update Test CA");
  auto leaf = ca.issue(host_, bm::test::with_dns({host_}));
  dir_.write("ca.pem", ca.cert_pem());
  auto cert = dir_.write("server.pem", leaf.cert_pem);
  auto key = dir_.write("server.key", leaf.key_pem);
  server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server_->is_valid()) return "the test server's certificate was not accepted";
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response);
  });
  // Bound before the thread starts, so clients can connect as soon as the constructor returns.
  if (!server_->bind_to_port("127.0.0.1", 443)) return "cannot listen on 127.0.0.1:443";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return {};
}

UpdateHost::~UpdateHost() {
  // Set before the join, which waits for handlers that hold a response back.
  stopping_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  // Back to where the test started, so the next test in this process begins afresh.
  // Going back to the mount namespace fails while a thread the test started still
  // lives; the private hosts file is taken away first so that it is not left behind.
  if (hosts_mounted_) ::umount2("/etc/hosts", MNT_DETACH);
  for (auto [fd, type] : {std::pair{original_mnt_, CLONE_NEWNS}, std::pair{original_net_, CLONE_NEWNET}}) {
    if (fd < 0) continue;
    ::setns(fd, type);
    ::close(fd);
  }
}

void UpdateHost::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void UpdateHost::serve(const std::string& path, std::string body, std::string content_type) {
  route(path, [body = std::move(body), content_type = std::move(content_type)](const httplib::Request&,
                                                                               httplib::Response& response) {
    response.set_content(body, content_type.c_str());
  });
}

int UpdateHost::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void UpdateHost::dispatch(const httplib::Request& request, httplib::Response& response) {
  // Copied out so that it runs without the lock; a handler that waits would otherwise block
  // route(), requests() and other answers.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Counted before the handler runs and for unknown paths too, so a held download already shows
    // up in requests().
    ++counts_[request.path];
    if (auto it = routes_.find(request.path); it != routes_.end()) handler = it->second;
  }
  if (handler) {
    handler(request, response);
  } else {
    response.status = 404;
  }
}

}  // namespace bm::utility::test

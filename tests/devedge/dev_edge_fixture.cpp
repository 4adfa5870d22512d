/*
 * Starts the relay as a child process and gives tests the client side to talk to it. EdgeWorld
 * issues the certificates and the authorization into a state directory; DevEdgeProcess starts the
 * relay on those files and learns its port from its log; TestEnd then connects to the resulting
 * url(). On a TestEnd the order is connect(), accept_control(), then send() and next_message(),
 * since each step fills the session or stream the next one uses. Waits have a time limit, so a
 * silent relay gives a failure and not a hang.
 */
#include "devedge/dev_edge_fixture.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bm::devedge::test {

namespace {

// A file that cannot be opened reads as empty, which lets the log be polled before the child has
// created it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Numbers the log files, so that several relays started in one state directory do not share one.
int counter = 0;

}  // namespace

EdgeWorld::EdgeWorld() {
  for (const char* uuid : {kEdgeUuid, kEndA, kEndB})
    state_.run({"issue-edge-cert", "--uuid", uuid, "--cert-out", cert_file(uuid), "--key-out", key_file(uuid)});
  state_.run({"add-authorization", "--uuid", kChannelAtoB, "--initiator", kEndA, "--responder", kEndB});
}

std::string EdgeWorld::cert_file(const std::string& uuid) const { return (state_.dir() / (uuid + "-id-cert.pem")).string(); }
std::string EdgeWorld::key_file(const std::string& uuid) const { return (state_.dir() / (uuid + "-id-key.pem")).string(); }

agent::EndTlsMaterial EdgeWorld::material(const std::string& uuid) const {
  return {read_file(cert_file(uuid)), read_file(key_file(uuid)), state_.file("ca-cert.pem")};
}

// A snapshot: authorizations added to state.json later do not reach the copy. The temporary stream
// is closed at the end of its statement, so the file is complete before its path is returned.
std::string EdgeWorld::authorizations_file() const {
  auto path = (state_.dir() / "authorizations.json").string();
  std::ofstream(path, std::ios::binary) << state_.file("state.json");
  return path;
}

DevEdgeProcess::DevEdgeProcess(const EdgeWorld& world, std::vector<std::string> extra_args,
                               std::string authorizations)
    : log_path_((world.state().dir() / ("dev-edge-" + std::to_string(++counter) + ".log")).string()) {
  // Without a file given, the relay gets the state directory itself and so sees later changes to
  // state.json.
  std::vector<std::string> argv{BM_DEV_EDGE,   "serve", "--cert",      world.cert_file(kEdgeUuid),
                                "--key",       world.key_file(kEdgeUuid), "--ca",
                                (world.state().dir() / "ca-cert.pem").string(), "--authorizations",
                                authorizations.empty() ? world.state().dir().string() : authorizations};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<bm::test::ChildProcess>(argv, log_path_);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = log();
    auto start = text.find("Listening on https://");
    // If the text is not there yet, start is npos and this search finds nothing either. The line
    // end is required because a half-written line could yield a cut-off port.
    auto line_end = text.find('\n', start);
    if (start != std::string::npos && line_end != std::string::npos) {
      auto colon = text.rfind(':', line_end);
      port_ = std::stoi(text.substr(colon + 1, line_end - colon - 1));
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("dev-edge did not start: " + log());
}

std::string DevEdgeProcess::url() const { return "https://" + std::string(kEdgeUuid) + ":" + std::to_string(port_) + "/edge"; }

std::string DevEdgeProcess::log() const { return read_file(log_path_); }

// The text is taken by value so that it lives in the coroutine across its waits. Lines logged
// before the call count too.
asio::awaitable<bool> DevEdgeProcess::wait_for_log(std::string text, std::chrono::milliseconds within) const {
  auto deadline = std::chrono::steady_clock::now() + within;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Looked at before the deadline, so even a limit of zero gets one look.
    if (log().find(text) != std::string::npos) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TestEnd::TestEnd(bm::test::Loop& loop, agent::EndTlsMaterial material) {
  quic::ClientConfig config;
  config.tls = bm::test::client_credentials(material);
  config.resolver = bm::test::loopback_resolver();
  auto client = webtransport::Client::create(loop.executor(), config);
  if (!client) throw std::runtime_error(client.error().message);
  client_ = *client;
}

asio::awaitable<Result<void>> TestEnd::connect(std::string url) {
  // Two layers to unwrap: an empty optional means the time ran out, a failed Result means the
  // connection was refused or broke.
  auto connected = co_await within(client_->connect(url), 10s);
  if (!connected) co_return fail("connect timed out");
  if (!*connected) co_return fail(connected->error().message);
  session = **connected;
  co_return Result<void>{};
}

// The limit is named timeout here because a parameter called within would hide the function used
// below.
asio::awaitable<Result<void>> TestEnd::accept_control(std::chrono::milliseconds timeout) {
  auto accepted = co_await within(session.accept_bi(), timeout);
  if (!accepted) co_return fail("no control stream");
  if (!*accepted) co_return fail(accepted->error().message);
  control = **accepted;
  co_return Result<void>{};
}

asio::awaitable<void> TestEnd::send(std::string message) {
  // The span points into message, which the coroutine keeps alive until the write is done.
  auto written = co_await control.write(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  EXPECT_TRUE(written) << written.error().message;
}

// One read may bring several messages or part of one. Surplus messages wait in messages_ and
// partial ones in framer_, so a later call carries on from there.
asio::awaitable<std::optional<std::string>> TestEnd::next_message(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (messages_.empty()) {
    // The limit covers all reads together: if a partial message takes 2s of 5s, the next read gets
    // 3s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return std::nullopt;
    // Bytes are read straight into the framer's own buffer, so the space is asked for anew each
    // round and received() is told how much was filled.
    auto space = framer_.free_space();
    auto read =
        co_await within(control.read_some(std::span(reinterpret_cast<std::uint8_t*>(space.data()), space.size())), left);
    // Timeout, stream error and end of stream all look the same to the caller: no message.
    if (!read || !*read || **read == 0) co_return std::nullopt;
    for (auto& event : framer_.received(**read))
      if (event.kind == agent::ControlFramer::Event::Kind::Message) messages_.push_back(event.text);
  }
  auto message = messages_.front();
  messages_.pop_front();
  co_return message;
}

asio::awaitable<Result<std::string>> read_exactly(webtransport::Stream stream, std::size_t size) {
  std::string out;
  std::vector<std::uint8_t> buffer(size);
  while (out.size() < size) {
    // Asks only for what is missing, so later bytes stay in the stream: after 5 of 14 bytes it
    // asks for 9. The 5s apply to each read, not to the whole.
    auto read = co_await within(stream.read_some(std::span(buffer.data(), size - out.size())), 5s);
    if (!read) co_return fail("read timed out");
    if (!*read) co_return fail((*read).error().message);
    if (**read == 0) co_return fail("end of stream");
    out.append(reinterpret_cast<const char*>(buffer.data()), **read);
  }
  co_return out;
}

}  // namespace bm::devedge::test

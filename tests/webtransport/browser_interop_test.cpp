// A real browser opens a WebTransport session to our server: headless Chromium runs a
// page that exchanges datagrams with us, echoes a stream we open, sends a stream we echo,
// reports the code of a stream we reset, and closes the session.
// Everything is checked on our side. Needs /usr/bin/chromium (installed by
// scripts/setup); without it the test is skipped, except in CI where that fails.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "common/pem.h"
#include "webtransport/session_fixture.h"

// POSIX leaves the declaration of environ to the program; the spawn below passes it on, so the
// browser inherits the test's environment.
extern char** environ;

namespace bm::webtransport::test {
namespace {

using asio::awaitable;

constexpr const char* kChromium = "/usr/bin/chromium";

// A browser process that lives as long as this object.
class BrowserProcess {
 public:
  // Starts argv[0] with stdout and stderr both in the log file. A failed start does not throw: it
  // leaves pid_ at -1, which started() reports and the destructor skips.
  BrowserProcess(const std::vector<std::string>& argv, const std::string& log_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added: descriptor 1 must point at the log before it
    // is copied to 2, or stderr would stay the test's own.
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    // The array only borrows the strings' memory, which argv keeps alive during the call.
    // posix_spawn finds the end of the list by the null pointer.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that its helper processes end with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 stands for the child's own pid, so the group id equals pid_ and the destructor can
    // signal the whole group with -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    // posix_spawn returns an error number instead of setting errno, and pid_ has no defined value
    // after a failure, hence the explicit -1.
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  // Kills the whole group, then reaps the browser so that no zombie stays behind. The guard
  // matters: with pid_ at -1 the negation would address process 1, and with 0 the test's own
  // group.
  ~BrowserProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Builds the page that plays the browser's half of serve_browser. The two scripts run in lockstep,
// each step waiting for the other side's bytes or end of stream, so a change of order in one needs
// the same change in the other. Doubled braces are literal ones for fmt; the two single pairs take
// the port and the certificate hash.
std::string page(std::uint16_t port, const Der& certificate) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(certificate.data(), certificate.size(), digest);
  std::string hash;
  // Decimal bytes for the Uint8Array literal in the page: 0x0a, 0xff becomes "10,255".
  for (unsigned char b : digest) hash += fmt::format("{}{}", hash.empty() ? "" : ",", b);
  return fmt::format(R"(<!doctype html><script>
const decoder = new TextDecoder(), encoder = new TextEncoder();
async function readAll(readable) {{
  let text = '';
  for await (const chunk of readable) text += decoder.decode(chunk, {{stream: true}});
  return text;
}}
(async () => {{
  const wt = new WebTransport('https://127.0.0.1:{}/browser', {{
    serverCertificateHashes: [{{algorithm: 'sha-256', value: new Uint8Array([{}])}}]}});
  await wt.ready;
  await wt.datagrams.writable.getWriter().write(encoder.encode('datagram from the browser'));
  const datagram = decoder.decode((await wt.datagrams.readable.getReader().read()).value);
  const ours = await wt.createBidirectionalStream();
  const writer = ours.writable.getWriter();
  await writer.write(encoder.encode('hello from the browser'));
  await writer.close();
  const echoed = await readAll(ours.readable);
  const incomingStreams = wt.incomingBidirectionalStreams.getReader();
  const incoming = (await incomingStreams.read()).value;
  const text = await readAll(incoming.readable);
  const back = incoming.writable.getWriter();
  await back.write(encoder.encode('browser saw: ' + text + ' / echo: ' + echoed));
  await back.close();
  // A stream the server resets: the page reports the error code it saw.
  const doomed = (await incomingStreams.read()).value;
  const doomedReader = doomed.readable.getReader();
  await doomedReader.read();
  await doomed.writable.getWriter().write(encoder.encode('ready'));
  let code = 'none';
  try {{
    while (!(await doomedReader.read()).done) {{}}
  }} catch (e) {{
    code = String(e.streamErrorCode);
  }}
  const report = (await wt.createUnidirectionalStream()).getWriter();
  await report.write(encoder.encode('reset ' + code + ' / ' + datagram));
  await report.close();
  await new Promise(r => setTimeout(r, 200));
  wt.close({{closeCode: 7, reason: 'bye'}});
}})();
</script>)",
                     port, hash);
}

// Our side of the browser's session; returns what it saw, in order.
awaitable<std::vector<std::string>> serve_browser(std::shared_ptr<Server> server) {
  // Every early co_return hands back what was collected so far, so the final comparison shows how
  // far the session got.
  std::vector<std::string> seen;
  auto connection = co_await server->accept();
  if (!connection) co_return seen;
  auto request = co_await connection->session_request();
  if (!request) co_return seen;
  seen.push_back(request->info().path);
  auto session = co_await request->accept();
  if (!session) co_return seen;
  // A datagram first: sent back with a prefix.
  auto datagram = co_await session->receive_datagram();
  if (!datagram) co_return seen;
  // The page puts this text into its last report, which proves that datagrams passed both ways.
  // Datagrams are not repeated when lost; the page would then wait until the test's time limit.
  const std::string echoed_datagram = "datagram echo: " + std::string(datagram->begin(), datagram->end());
  session->send_datagram(as_bytes(echoed_datagram));
  // The browser's stream: echo it.
  auto theirs = co_await session->accept_bi();
  if (!theirs) co_return seen;
  // read_all needs the end of the stream: the page closes its writer before it reads the echo.
  auto text = co_await read_all(*theirs);
  seen.emplace_back(text->begin(), text->end());
  co_await theirs->write(*text);
  // The page also reads to the end, so without this finish it would never go on to our stream.
  co_await theirs->finish();
  // Our stream: the browser answers on it.
  auto ours = co_await session->open_bi();
  const std::string hello = "hello from the server";
  co_await ours->write(as_bytes(hello));
  co_await ours->finish();
  // The answer carries both our hello and the echo the page received, so one string checks both
  // directions of both streams.
  auto answer = co_await read_all(*ours);
  seen.emplace_back(answer->begin(), answer->end());
  // A stream we reset once the browser has it: the code (past several GREASE gaps of the
  // mapping) must reach the page unchanged.
  auto doomed = co_await session->open_bi();
  // One byte makes the stream visible to the page, which reads it and then writes "ready".
  const std::string marker = "B";
  co_await doomed->write(as_bytes(marker));
  std::array<std::uint8_t, 5> ready{};
  // Waits for the page's "ready"; the content is not checked. A reset sent earlier could overtake
  // the marker and fail the page's first read, which stands outside its try block.
  co_await doomed->read_some(ready);
  // The WebTransport draft maps a code n to HTTP/3 with n / 30 added to skip reserved values, so
  // 1000 lies 33 gaps in.
  doomed->reset(1000);
  auto report = co_await session->accept_uni();
  if (!report) co_return seen;
  auto reported = co_await read_all(*report);
  seen.emplace_back(reported->begin(), reported->end());
  // Resumes once the page has called wt.close; code 7 and reason "bye" become "7 bye".
  const SessionClose close = co_await session->closed();
  seen.push_back(fmt::format("{} {}", close.code, close.reason));
  co_return seen;
}

TEST(BrowserInterop, chromium_opens_a_session_exchanges_datagrams_and_streams_and_closes_it) {
  if (!std::filesystem::exists(kChromium)) {
    if (std::getenv("CI")) FAIL() << kChromium << " is missing; scripts/setup installs it";
    GTEST_SKIP() << kChromium << " is not installed";
  }
  Loop loop;
  bm::test::TestCa ca("Browser Test CA");
  bm::test::IssueOptions options = bm::test::with_dns({"localhost"});
  options.ip_addresses = {"127.0.0.1"};
  // Browsers take a certificate by hash only when it is short-lived.
  options.not_after = std::chrono::hours(24 * 10);
  const auto leaf = ca.issue("localhost", options);
  // The same bytes go into the server's chain and into the page's hash. A certificate issued anew
  // for either would no longer match.
  const Der certificate = load_certificates(leaf.cert_pem).value().front();

  quic::ServerTlsOptions tls;
  tls.chain = {certificate};
  tls.key = load_private_key(leaf.key_pem).value();
  quic::ServerConfig config;
  config.tls = quic::ServerCredentials::create(tls).value();
  // QUIC peers may send datagrams only to a side that announces a size for them.
  config.transport.max_datagram_frame_size = kDatagramFrameSize;
  // Port 0 lets the system pick a free port; it is read back below because the page needs the real
  // number.
  config.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto server = Server::create(loop.executor(), config).value();
  const std::uint16_t port = server->local_endpoint()->port();

  // The server's side is started before the browser, and the test thread waits on its future.
  auto served = asio::co_spawn(loop.executor(), serve_browser(server), asio::use_future);

  const std::string page_path = bm::test::write_temp_file("webtransport.html", page(port, certificate));
  // A profile directory of its own keeps this browser apart from other Chromium instances and test
  // runs.
  const std::string profile = std::filesystem::path(page_path).parent_path() / fmt::format("chromium-{}", ::getpid());
  const std::string log_path = page_path + ".log";
  BrowserProcess browser({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--user-data-dir=" + profile, "file://" + page_path},
                         log_path);
  ASSERT_TRUE(browser.started());
  // On a time-out the server is closed so that served.get() below does not keep waiting for a
  // stalled page. The failure is non-fatal, so the partial list is still compared and shown.
  if (served.wait_for(std::chrono::seconds(45)) != std::future_status::ready) {
    server->close();
    ADD_FAILURE() << "the browser did not finish its session; its log is " << log_path;
  }
  const auto seen = served.get();
  // In the order serve_browser collects them: request path, the browser's stream, its answer on
  // ours, its report on the reset, and the close.
  const std::vector<std::string> want{"/browser", "hello from the browser",
                                      "browser saw: hello from the server / echo: hello from the browser",
                                      "reset 1000 / datagram echo: datagram from the browser", "7 bye"};
  EXPECT_EQ(seen, want) << "browser log: " << log_path;
  std::filesystem::remove_all(profile);
}

}  // namespace
}  // namespace bm::webtransport::test

/*
 * Carries the agent's output from a pipe to end.log. The supervisor makes one pipe per spawn,
 * hands the write end to the agent and runs copy_agent_output on the read end until end of file.
 */
#include "daemon/end_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>


namespace bm::daemon {

namespace {
constexpr std::size_t kLineLimit = 64 * 1024;
}  // namespace

Result<OutputPipe> make_output_pipe(const asio::any_io_executor& executor) {
  int fds[2];
#ifdef __APPLE__
  // macOS has no pipe2, so the close-on-exec flags are set in separate calls. An end inherited by
  // an unrelated child could keep the pipe from reaching end of file.
  if (::pipe(fds) != 0) return fail(os_error_text(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
#endif
  return OutputPipe{asio::posix::stream_descriptor(executor, fds[0]), UniqueFd(fds[1])};
}

asio::awaitable<void> copy_agent_output(asio::posix::stream_descriptor pipe, std::shared_ptr<AppendedLog> log) {
  std::string pending;
  std::array<char, 16384> buffer;
  for (;;) {
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    // End of file and cancellation both arrive as an error; either way the rest is flushed below.
    if (error) break;
    pending.append(buffer.data(), n);
    auto last_newline = pending.rfind('\n');
    if (last_newline != std::string::npos) {
      // With "a\nb\npar" pending, "a\nb\n" is written and "par" waits for the next read.
      log->write(std::string_view(pending).substr(0, last_newline + 1));
      pending.erase(0, last_newline + 1);
    } else if (pending.size() >= kLineLimit) {
      // Bounds the memory an endless line can take.
      log->write(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) log->write(pending);
}

}  // namespace bm::daemon

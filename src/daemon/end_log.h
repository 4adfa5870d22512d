#pragma once
// end.log: the agent writes its standard output and error into a pipe, and the daemon
// copies whole lines from it into end.log. A rotation then only has to reopen the file:
// no line is lost and none is written into a moved or deleted file.
#include <filesystem>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "common/error.h"
#include "common/unique_fd.h"
#include "daemon/log_file.h"

namespace bm::daemon {

// A pipe whose write end the agent gets as standard output and error.
struct OutputPipe {
  asio::posix::stream_descriptor read_end;
  UniqueFd write_end;
};
Result<OutputPipe> make_output_pipe(const asio::any_io_executor& executor);

// Copies from the pipe to the log until the pipe's writers are gone: whole lines only, so
// a rotation between two copies never splits a line (a line longer than the buffer, or
// the unterminated rest at the end, is written as it is).
asio::awaitable<void> copy_agent_output(asio::posix::stream_descriptor pipe, std::shared_ptr<AppendedLog> log);

}  // namespace bm::daemon

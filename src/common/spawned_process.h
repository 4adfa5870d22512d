#pragma once
// Starts a program by absolute path, without a shell, and leaves it running: the caller
// decides when (and on which thread) to wait for it. For children whose output is not
// collected: it goes to the caller's own output or to the null device.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace bm {

enum class ChildInput { inherit, null_device, pipe };

struct SpawnOptions {
  ChildInput input = ChildInput::inherit;
  bool quiet = false;  // standard output and error to the null device instead of the caller's
  std::optional<std::string> working_directory;
};

struct ExitStatus {
  int exit_code = 0;  // -1 when a signal ended the child
  int signal = 0;
};

class SpawnedProcess {
 public:
  SpawnedProcess(pid_t pid, int input_fd) : pid_(pid), input_fd_(input_fd) {}
  ~SpawnedProcess();
  SpawnedProcess(SpawnedProcess&& other) noexcept;
  SpawnedProcess& operator=(SpawnedProcess&&) = delete;

  pid_t pid() const { return pid_; }
  // With ChildInput::pipe: writes the bytes to the child's standard input and closes it.
  // A child that ended without reading them is not an error here; its exit status tells.
  Result<void> send_input(std::string_view bytes);
  // Waits for the child to end; the error is the system's text.
  Result<ExitStatus> wait();

 private:
  pid_t pid_ = -1;
  int input_fd_ = -1;
};

// The error is the system's text alone, for the caller to put in context.
Result<SpawnedProcess> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace bm

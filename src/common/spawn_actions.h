#pragma once
// The one way this system starts a program (posix_spawn), shared by every runner so the
// child's side is the same everywhere: after the caller's own steps (standard streams,
// working directory) every descriptor above 2 is closed, so a program never inherits a
// listening socket, a client's connection or another thread's pipe, whether or not its
// opener marked it close-on-exec.
#include <spawn.h>
#include <sys/types.h>

namespace bm {

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// posix_spawn with the caller's actions followed by closing every descriptor from 3 up
// (close_range in the child, a walk of its descriptors where the call is missing). The
// result is posix_spawn's: 0 or an errno value.
int spawn_program(pid_t* pid, const char* path, SpawnActions& actions, const posix_spawnattr_t* attributes,
                  char* const argv[], char* const envp[]);

}  // namespace bm

/*
 * Adds a closing sweep to the caller's actions, then spawns.
 */
#include "common/spawn_actions.h"

namespace bm {

int spawn_program(pid_t* pid, const char* path, SpawnActions& actions, const posix_spawnattr_t* attributes,
                  char* const argv[], char* const envp[]) {
  // Added last: an earlier dup2 needs its source still open.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) return rc;
  return ::posix_spawn(pid, path, actions.get(), attributes, argv, envp);
}

}  // namespace bm

#pragma once
// Runs part of a test in a child process with its own empty /tmp (a private mount
// namespace with a fresh tmpfs there), so the agent's fixed socket path can be used
// without meeting other processes on this machine. Needs root.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/require_root.h"
#include "support/private_namespaces.h"

namespace bm::agent {

// body runs in the child; its returned text comes back. A child that cannot set up
// its /tmp, or that does not end normally, is a failure.
inline Result<std::string> run_with_private_tmp(const std::function<std::string()>& body) {
  return test::run_in_new_namespaces(CLONE_NEWNS, [&] {
    // The build tree may itself live under /tmp (a CI clone): keep it visible through a
    // handle on the old /tmp taken before the new one hides it.
    int old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_tmp < 0 || ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) ::_exit(90);
    const std::string build_tree = BM_BINARY_DIR;
    if (build_tree.starts_with("/tmp/")) {
      std::error_code ignored;
      std::filesystem::create_directories(build_tree, ignored);
      const std::string source = "/proc/self/fd/" + std::to_string(old_tmp) + build_tree.substr(4);
      if (::mount(source.c_str(), build_tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) ::_exit(90);
    }
    return body();
  });
}

}  // namespace bm::agent

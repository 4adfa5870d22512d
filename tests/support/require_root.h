#pragma once
// Tests that need root skip without it, except in CI (CI=true), where a skip would
// hide a failure.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#define BM_REQUIRE_ROOT()                                              \
  do {                                                                 \
    if (::geteuid() != 0) {                                            \
      if (std::getenv("CI") != nullptr) FAIL() << "CI runs as root";   \
      GTEST_SKIP() << "needs root";                                    \
    }                                                                  \
  } while (0)

/*
 * Checks which soft open-file limit is asked for, given the current soft and hard limits.
 */
#include "common/open_file_limit.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(OpenFileLimit, raises_the_soft_limit_to_at_most_65536_and_never_lowers_it) {
  // The wanted value is the smaller of 65536 and the hard limit; nullopt means the soft limit
  // already reaches it.
  struct Case {
    rlim_t soft, hard;
    std::optional<rlim_t> want;
  } cases[] = {
      {1024, 1048576, 65536},           {1024, 4096, 4096},   {1024, RLIM_INFINITY, 65536},
      {65536, 1048576, std::nullopt},   {100000, 1048576, std::nullopt},
      {RLIM_INFINITY, RLIM_INFINITY, std::nullopt}, {4096, 4096, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.soft << "/" << c.hard);
    EXPECT_EQ(raised_open_file_limit(rlimit{c.soft, c.hard}), c.want);
  }
}

}  // namespace
}  // namespace bm

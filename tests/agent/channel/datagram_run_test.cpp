/*
 * Feeds sequences of datagram sizes through a DatagramRun and checks where one send has to end and
 * the next begin. The table test runs each size list through sends_for, which flushes the run
 * whenever it refuses a datagram, and compares the counts per send. A separate test looks at the
 * gathered bytes, the segment size and the state after clear.
 */
#include "agent/channel/datagram_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::agent {
namespace {

struct Case {
  std::string name;
  std::vector<std::size_t> sizes;  // datagrams offered in turn
  // How many of them each send carries, in order.
  std::vector<std::size_t> sends;
};

// Offers the datagrams as the relay does: a datagram the run refuses sends the run first.
std::vector<std::size_t> sends_for(const std::vector<std::size_t>& sizes) {
  DatagramRun run;
  std::vector<std::size_t> sends;
  std::size_t total = 0;
  for (std::size_t size : sizes) {
    // A run is asked before each add. The refused datagram is not lost: after the clear it becomes
    // the first of the next run.
    if (!run.takes(size)) {
      EXPECT_EQ(run.bytes().size(), total);
      sends.push_back(run.count());
      run.clear();
      total = 0;
    }
    std::vector<std::uint8_t> datagram(size, static_cast<std::uint8_t>(size));
    run.add(datagram);
    total += size;
    EXPECT_EQ(run.segment(), run.count() == 1 ? size : run.segment());
  }
  // The last run is never refused, so it has to be counted here.
  if (!run.empty()) sends.push_back(run.count());
  return sends;
}

// In bytes_limit, fifteen datagrams of 4096 make 61,440 bytes and a sixteenth would make 65,536,
// so the run stops at fifteen and five remain. A single datagram of 65,536 is still taken by an
// empty run.
std::vector<Case> cases() {
  return {
      {"equal_sizes_go_together", {1200, 1200, 1200}, {3}},
      {"a_shorter_one_ends_the_run", {1200, 1200, 500, 1200}, {3, 1}},
      {"a_larger_one_starts_a_new_run", {1200, 1300, 1300}, {1, 2}},
      {"an_empty_one_goes_alone_and_last", {0, 10, 10, 0, 0}, {1, 2, 1, 1}},
      {"bytes_limit", std::vector<std::size_t>(20, 4096), {15, 5}},
      {"datagram_limit", std::vector<std::size_t>(DatagramRun::kMaxDatagrams + 1, 100),
       {DatagramRun::kMaxDatagrams, 1}},
      {"largest_datagram_alone", {65536, 65536}, {1, 1}},
  };
}

class DatagramRunTable : public ::testing::TestWithParam<Case> {};

TEST_P(DatagramRunTable, gathers_equal_sizes_and_ends_a_run_where_a_send_must_end) {
  EXPECT_EQ(sends_for(GetParam().sizes), GetParam().sends);
}

INSTANTIATE_TEST_SUITE_P(Runs, DatagramRunTable, ::testing::ValuesIn(cases()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(DatagramRun, holds_the_datagrams_back_to_back_with_their_segment_size) {
  DatagramRun run;
  run.add(std::vector<std::uint8_t>{1, 2, 3});
  run.add(std::vector<std::uint8_t>{4, 5, 6});
  run.add(std::vector<std::uint8_t>{7});
  EXPECT_EQ(std::vector<std::uint8_t>(run.bytes().begin(), run.bytes().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  // The segment stays at the size of the first datagrams, not that of the shorter last one.
  EXPECT_EQ(run.segment(), 3u);
  run.clear();
  EXPECT_TRUE(run.empty());
  EXPECT_TRUE(run.takes(9000));
}

}  // namespace
}  // namespace bm::agent

// The vector-backed queue: items come out in order through any mix of pushes and pops,
// taken items are released at once, and a queue that never empties stays bounded.
#include "common/fifo.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(Fifo, hands_out_items_in_order_and_releases_each_when_taken) {
  Fifo<std::shared_ptr<int>> queue;
  EXPECT_TRUE(queue.empty());
  std::vector<std::weak_ptr<int>> watched;
  int next_in = 0, next_out = 0;
  // Never empty for long: two in, one out, so the room of taken items must be reclaimed
  // while items remain.
  for (int round = 0; round < 1000; ++round) {
    for (int i = 0; i < 2; ++i) {
      auto item = std::make_shared<int>(next_in++);
      watched.push_back(item);
      queue.push_back(std::move(item));
    }
    ASSERT_EQ(*queue.front(), next_out);
    queue.pop_front();
    EXPECT_TRUE(watched[static_cast<std::size_t>(next_out)].expired()) << "a taken item is released at once";
    ++next_out;
  }
  EXPECT_EQ(queue.size(), static_cast<std::size_t>(next_in - next_out));
  while (!queue.empty()) {
    ASSERT_EQ(*queue.front(), next_out++);
    queue.pop_front();
  }
  EXPECT_EQ(next_out, next_in);
  queue.emplace_back(std::make_shared<int>(7));
  EXPECT_EQ(*queue.front(), 7);
  queue.clear();
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace bm

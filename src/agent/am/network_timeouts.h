#pragma once
#include <chrono>

namespace bm::agent {

// Bounds of every connection to the Authorization Manager, so a stalled server fails
// the operation instead of freezing it.
struct NetworkTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(30)};
};

}  // namespace bm::agent

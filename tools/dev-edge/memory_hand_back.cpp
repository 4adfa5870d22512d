#include "memory_hand_back.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/steady_timer.hpp>

#include "common/memory_return.h"

namespace bm::devedge {
namespace {

// Long enough for the rest of a burst to end and for the streams' state to be let go.
constexpr std::chrono::seconds kHandBackDelay{1};

std::atomic<bool> return_due{false};

}  // namespace

void hand_back_memory_soon(const asio::any_io_executor& executor) {
  note_memory_released();
  if (return_due.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(executor, kHandBackDelay);
  timer->async_wait([timer](const asio::error_code&) {
    return_due.store(false);
    return_released_memory();
  });
}

}  // namespace bm::devedge

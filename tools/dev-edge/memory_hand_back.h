#pragma once
// Memory that the relay freed goes back to the system a moment after spliced streams
// end: the allocator keeps the free pages of every event loop's arena otherwise, and the
// relay would stay at the peak of its busiest burst of channels. One return per burst; a
// relay that frees nothing never wakes for it.
#include <asio/any_io_executor.hpp>

namespace bm::devedge {

// Notes that a lot was just freed and returns the free pages a second later on executor,
// unless a return is already due. Any thread.
void hand_back_memory_soon(const asio::any_io_executor& executor);

}  // namespace bm::devedge

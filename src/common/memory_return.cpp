/*
 * One atomic flag links the threads that free memory to the periodic task that trims the heap.
 */
#include "common/memory_return.h"

#include <atomic>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace bm {
namespace {

std::atomic<bool> released{false};

}  // namespace

void limit_allocator_arenas() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

void return_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void note_memory_released() { released.store(true, std::memory_order_relaxed); }

bool return_released_memory() {
  // Read and cleared in one step before the trim, so a note made during it stays for the next
  // call.
  if (!released.exchange(false, std::memory_order_relaxed)) return false;
  return_free_memory();
  return true;
}

}  // namespace bm

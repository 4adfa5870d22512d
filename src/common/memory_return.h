#pragma once
// Handing freed memory back to the system. The allocator keeps what a program frees for
// reuse, and free pages inside its heap are never given back by themselves: after many
// channel instances have come and gone the process would stay at its peak. Places that
// free a lot note it; a periodic task then hands the free pages back, at most once per
// period and only when something was noted, so a quiet process does no work for it.
namespace bm {

// The allocator would give each of a program's many worker threads an arena of its own,
// and memory freed in an arena mostly stays with the process: across edge sessions that
// grew the agent several times over, and each large request left its worker's arena at
// its peak in the utility's server. One shared arena keeps it flat (small allocations
// still go through each thread's own cache). Call before any thread is started.
inline constexpr int kAllocatorArenas = 1;
void limit_allocator_arenas();

// Hands every free page the allocator holds back to the system now.
void return_free_memory();

// Notes that a large amount of memory has just been freed. Cheap; any thread.
void note_memory_released();

// Hands free pages back when something was noted since the last call; true when it did.
bool return_released_memory();

}  // namespace bm

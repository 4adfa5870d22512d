/*
 * Raises glibc's heap trim threshold to kHeapTrimThreshold; without glibc the call does nothing.
 */
#include "agent/core/process_setup.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace bm::agent {

void defer_heap_trimming() {
#ifdef __GLIBC__
  ::mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
#endif
}

}  // namespace bm::agent

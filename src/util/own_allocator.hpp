// ZELVO_OWN_ALLOCATOR is 1 when malloc is the address sanitizer's, whose allocator replaces
// glibc's: glibc's tuning and trimming calls then reach arenas that were never set up.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ZELVO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVO_OWN_ALLOCATOR 1
#endif
#endif

namespace zelvo {

// Freed memory kept in the allocator's arenas for reuse goes back to the system: after a large
// buffer was freed, so that a burst leaves no lasting footprint.
inline void give_back_free_memory() {
#if defined(__GLIBC__) && !defined(ZELVO_OWN_ALLOCATOR)
  ::malloc_trim(0);
#endif
}

}  // namespace zelvo

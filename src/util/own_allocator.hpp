// ZELVO_OWN_ALLOCATOR is 1 when malloc is the address sanitizer's, whose allocator replaces
// glibc's: glibc's tuning and trimming calls then reach arenas that were never set up.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZELVO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVO_OWN_ALLOCATOR 1
#endif
#endif

// The process's malloc family is replaced by counting wrappers around the C library's own
// allocator, so every allocation is seen, whether it comes from C or C++ code.
#include "support/alloc_counter.h"

#include <stddef.h>

#include <atomic>

namespace {
std::atomic<long> count{0};
}

#if defined(__SANITIZE_ADDRESS__)

namespace zuka::testing {
bool allocations_counted() {
    return false;
}
long allocations() {
    return 0;
}
}  // namespace zuka::testing

#else

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, n);
}
}

namespace zuka::testing {
bool allocations_counted() {
    return true;
}
long allocations() {
    return count.load(std::memory_order_relaxed);
}
}  // namespace zuka::testing

#endif

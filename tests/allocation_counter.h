// The allocation counter of the real-time tests: this program's own malloc family,
// forwarding to glibc's. Include it in exactly one source of a test program, and give that
// program ENABLE_EXPORTS, so that the loaded module resolves malloc to it as well (its
// operator new ends there too). Only calls made on a thread that has set `counting` are
// counted. Sanitizers bring their own allocator, so there the counter is left out and the
// allocation tests are skipped.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVELKAM_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ORVELKAM_COUNT_ALLOCATIONS 0
#endif
#endif
#if !defined(ORVELKAM_COUNT_ALLOCATIONS) && defined(__GLIBC__)
#define ORVELKAM_COUNT_ALLOCATIONS 1
#endif
#if !defined(ORVELKAM_COUNT_ALLOCATIONS)
#define ORVELKAM_COUNT_ALLOCATIONS 0
#endif

namespace {
constinit thread_local bool counting = false;
constinit thread_local int allocation_calls = 0;

inline void note_call() {
    if (counting) ++allocation_calls;
}
}  // namespace

#if ORVELKAM_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) noexcept {
    note_call();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
    note_call();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept {
    note_call();
    return __libc_realloc(p, size);
}
void free(void* p) noexcept {
    if (p) note_call();
    __libc_free(p);
}
void* memalign(size_t alignment, size_t size) noexcept {
    note_call();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
    note_call();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    note_call();
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace orvelkam::test {

// Why allocations cannot be counted in this build, or null when they can.
inline const char* no_allocation_count() {
    if (std::string(ORVELKAM_SANITIZE) != "") return "sanitizers replace the allocator";
    if (!ORVELKAM_COUNT_ALLOCATIONS) return "allocations are counted only on glibc";
    return nullptr;
}

// Counts the allocation calls that `work` makes on this thread.
inline int allocations_during(const std::function<void()>& work) {
    allocation_calls = 0;
    counting = true;
    work();
    counting = false;
    return allocation_calls;
}

}  // namespace orvelkam::test

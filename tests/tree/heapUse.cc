/*
 * Replaces the global operator new and delete with wrappers around malloc and free that count the
 * usable bytes live and the highest live total, read through heapLiveBytes and heapPeakBytes.
 * resetHeapPeak lowers the peak to the current live count.
 */
#include "tests/tree/heapUse.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// gtest may allocate from other threads; the counts stay exact.
std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};

void *allocate(size_t size) {
    // Asking for one byte when size is zero keeps a null return from malloc(0) from being taken as
    // failure.
    void *p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    // Counting the usable size rather than size keeps live matched with what release subtracts.
    const size_t now = live += malloc_usable_size(p);
    size_t seen = peak.load();
    // A failed exchange reloads seen, so the loop ends once another thread has stored an equal or
    // higher peak.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return p;
}

void release(void *p) {
    if (p != nullptr) {
        live -= malloc_usable_size(p);
        std::free(p);
    }
}

}  // namespace

size_t heapLiveBytes() { return live; }
size_t heapPeakBytes() { return peak; }
void resetHeapPeak() { peak = live.load(); }

void *operator new(size_t size) { return allocate(size); }
void *operator new[](size_t size) { return allocate(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
// The size passed in is ignored; the usable size is subtracted as in the other deletes.
void operator delete(void *p, size_t) noexcept { release(p); }
void operator delete[](void *p, size_t) noexcept { release(p); }

/*
 * Sends every global operator new and delete through one allocate/release pair. While armed,
 * allocate counts down and, when the count is used up, disarms itself, records the failure and
 * throws std::bad_alloc; otherwise it mallocs and raises the live count, which release lowers. The
 * nothrow forms turn that throw into a null return.
 */
#include "tests/tree/failingAlloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

bool armed = false;
bool failed = false;
long countdown = 0;
// gtest may allocate from other threads; the count stays exact.
std::atomic<long> live{0};

void *allocate(std::size_t size) {
    // The post-decrement tests the old value: with passing 2 the calls see 2, 1 and then 0, so the
    // third one throws.
    if (armed && countdown-- == 0) {
        armed = false;
        failed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would read as running out; asking for one byte avoids that.
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    ++live;
    return p;
}

void release(void *p) noexcept {
    if (p != nullptr) {
        --live;
        std::free(p);
    }
}

}  // namespace

void failAllocationAfter(long passing) {
    countdown = passing;
    failed = false;
    armed = true;
}

bool stopFailingAllocations() {
    armed = false;
    return failed;
}

long liveAllocations() { return live; }

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }

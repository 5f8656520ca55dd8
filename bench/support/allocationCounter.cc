#include "bench/support/allocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

// Benchmarks run on one thread; the count need not be atomic.
size_t allocations = 0;

}  // namespace

size_t allocationCount() { return allocations; }

void *operator new(size_t size) {
    ++allocations;
    void *p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void operator delete(void *p) noexcept { std::free(p); }

void operator delete(void *p, size_t) noexcept { std::free(p); }

#include "bench/support/allocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

// Benchmarks run on one thread; the count need not be atomic.
size_t allocations = 0;

}  // namespace

size_t allocationCount() { return allocations; }

bool allocationCounterWorks() {
    size_t before = allocations;
    // Through a volatile pointer, so that the pair is not optimised away.
    int *volatile probe = new int(0);
    delete probe;
    return allocations == before + 1;
}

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

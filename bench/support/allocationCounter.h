// Counts calls of the global operator new in the program that links
// allocationCounter.cc, which replaces it: a benchmark reads the count
// before and after its loop to show that a step allocates nothing.
// Only C++ allocations are seen; malloc called directly (libzip, the
// chunks of a buffer) is not.
#ifndef ORVANE_BENCH_SUPPORT_ALLOCATIONCOUNTER_H_
#define ORVANE_BENCH_SUPPORT_ALLOCATIONCOUNTER_H_

#include <cstddef>

size_t allocationCount();
// False when the replacement is not in effect (the program was linked
// without allocationCounter.cc's operator new), so a zero count means
// nothing.
bool allocationCounterWorks();

#endif  // ORVANE_BENCH_SUPPORT_ALLOCATIONCOUNTER_H_

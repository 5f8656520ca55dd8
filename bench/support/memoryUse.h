// How much memory the process uses, for benchmark counters: resident pages
// as the kernel counts them, and heap bytes in use as malloc counts them.
// Both are process-wide, so a benchmark reads them right before and after
// the step it measures, with nothing else running.
#ifndef ORVANE_BENCH_SUPPORT_MEMORYUSE_H_
#define ORVANE_BENCH_SUPPORT_MEMORYUSE_H_

#include <cstddef>

// Resident set size in bytes, from /proc/self/statm; 0 when unreadable.
size_t residentBytes();
// Bytes handed out by malloc and not yet freed, mmapped blocks included.
size_t heapBytesInUse();

#endif  // ORVANE_BENCH_SUPPORT_MEMORYUSE_H_

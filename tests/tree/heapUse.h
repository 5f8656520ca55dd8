// Measures the C++ heap of a test program that links heapUse.cc, which
// replaces the global operator new and delete: bytes live now and the most
// that were live at once since the last reset, buffer chunks included.
// malloc called directly (libzip) is not seen.
#ifndef ORVANE_TESTS_TREE_HEAPUSE_H_
#define ORVANE_TESTS_TREE_HEAPUSE_H_

#include <cstddef>

size_t heapLiveBytes();
size_t heapPeakBytes();
// The peak starts again from what is live now.
void resetHeapPeak();

#endif  // ORVANE_TESTS_TREE_HEAPUSE_H_

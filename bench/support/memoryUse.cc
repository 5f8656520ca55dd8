/*
 * Measures process memory in bytes: resident pages from /proc/self/statm times the page size, and
 * malloc's in-use plus mmapped bytes.
 */
#include "bench/support/memoryUse.h"

#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

size_t residentBytes() {
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return 0;
    }
    unsigned long size = 0;
    unsigned long resident = 0;
    int got = fscanf(f, "%lu %lu", &size, &resident);
    fclose(f);
    if (got != 2) {
        return 0;
    }
    // statm counts pages, so 3000 resident pages of 4096 bytes give 12288000.
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t heapBytesInUse() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

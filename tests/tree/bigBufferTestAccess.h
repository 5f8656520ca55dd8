// Test-only seam into BigBuffer: the machine's memory size behind its length
// limit and the tables' share, and the memory the kernel reports as
// available, so that a test reaches every refusal with lengths it can
// afford; and the tables' running total.
#ifndef ORVANE_TESTS_TREE_BIGBUFFERTESTACCESS_H_
#define ORVANE_TESTS_TREE_BIGBUFFERTESTACCESS_H_

#include <zip.h>

#include "tree/bigBuffer.h"

class BigBufferTestAccess {
public:
    // 0 goes back to the machine's own size.
    static void setMemory(zip_uint64_t bytes) { BigBuffer::memoryForTesting = bytes; }
    // 0 goes back to what the kernel reports.
    static void setAvailable(zip_uint64_t bytes) { BigBuffer::availableForTesting = bytes; }
    // The table storage that all buffers of the program hold together.
    static zip_uint64_t tablesBytes() { return BigBuffer::tablesBytes; }
};

// For its lifetime, BigBuffer takes the machine to have `bytes` of memory
// and, unless `available` is 0, `available` bytes of it available now.
class SmallMachine {
public:
    explicit SmallMachine(zip_uint64_t bytes, zip_uint64_t available = 0) {
        BigBufferTestAccess::setMemory(bytes);
        BigBufferTestAccess::setAvailable(available);
    }
    SmallMachine(const SmallMachine &) = delete;
    SmallMachine &operator=(const SmallMachine &) = delete;
    ~SmallMachine() {
        BigBufferTestAccess::setMemory(0);
        BigBufferTestAccess::setAvailable(0);
    }
};

#endif  // ORVANE_TESTS_TREE_BIGBUFFERTESTACCESS_H_

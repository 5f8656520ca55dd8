// Test-only seam into BigBuffer: the machine's memory size behind its length
// limit, so that a test reaches the limit with lengths it can afford.
#ifndef ORVANE_TESTS_TREE_BIGBUFFERTESTACCESS_H_
#define ORVANE_TESTS_TREE_BIGBUFFERTESTACCESS_H_

#include <zip.h>

#include "tree/bigBuffer.h"

class BigBufferTestAccess {
public:
    // 0 goes back to the machine's own size.
    static void setMemory(zip_uint64_t bytes) { BigBuffer::memoryForTesting = bytes; }
};

// For its lifetime, BigBuffer takes the machine to have `bytes` of memory.
class SmallMachine {
public:
    explicit SmallMachine(zip_uint64_t bytes) { BigBufferTestAccess::setMemory(bytes); }
    SmallMachine(const SmallMachine &) = delete;
    SmallMachine &operator=(const SmallMachine &) = delete;
    ~SmallMachine() { BigBufferTestAccess::setMemory(0); }
};

#endif  // ORVANE_TESTS_TREE_BIGBUFFERTESTACCESS_H_

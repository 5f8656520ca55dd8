// Every allocation that a write makes fails in turn: each chunk block and
// the chunk table. A failed write must leave length, bytes and chunks as they
// were and hold on to nothing it took, and the next attempt goes through. A
// data node whose write fails keeps its state, times and flag.
//
// This program replaces the global operator new (failingAlloc.cc), from
// which the buffer takes its chunk blocks as well as its table.
#include "tree/bigBuffer.h"

#include <sys/stat.h>

#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempDir.h"
#include "tests/tree/dataNodeTestAccess.h"
#include "tests/tree/existingEntries.h"
#include "tests/tree/failingAlloc.h"
#include "tree/dataNode.h"

namespace {

constexpr size_t CHUNK = BigBuffer::chunkSize;
// More than any write below makes; a loop that reaches it never succeeded.
constexpr long MAX_ATTEMPTS = 100;

// Bytes that are never zero, so a hole that fails to read as zeros shows.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((seed * 31 + i) % 251 + 1);
    }
    return s;
}

// All a failed write must leave alone.
struct Look {
    zip_uint64_t len;
    // Each chunk's block; null for a hole.
    std::vector<const char *> blocks;
    std::string bytes;
};

Look lookAt(BigBuffer &b) {
    Look l;
    l.len = b.len;
    for (BigBuffer::ChunkWrapper &c : b.chunks) {
        l.blocks.push_back(c.ptr(false));
    }
    l.bytes.assign(b.len, '\x7f');
    EXPECT_EQ(b.read(&l.bytes[0], l.bytes.size(), 0), static_cast<int>(l.bytes.size()));
    return l;
}

// The allocations a write of size bytes at offset needs: a block for each
// chunk it reaches that has none, and a larger table when the new length
// needs more chunks than the table has room for.
long allocationsNeeded(BigBuffer &b, size_t offset, size_t size) {
    long needed = 0;
    const zip_uint64_t end = static_cast<zip_uint64_t>(offset) + size;
    for (zip_uint64_t c = BigBuffer::chunkNumber(offset); c < BigBuffer::chunksCount(end); ++c) {
        if (c >= b.chunks.size() || b.chunks[c].ptr(false) == nullptr) {
            ++needed;
        }
    }
    if (BigBuffer::chunksCount(std::max<zip_uint64_t>(end, b.len)) > b.chunks.capacity()) {
        ++needed;
    }
    return needed;
}

struct Step {
    bool isWrite;
    size_t offset;  // write offset, or the new length for a truncation
    size_t size;
};

Step W(size_t offset, size_t size) { return Step{true, offset, size}; }
Step T(size_t length) { return Step{false, length, 0}; }

TEST(BigBufferOutOfMemory, FailedWriteLeavesTheBufferAsItWas) {
    struct Case {
        const char *name;
        // Brings the buffer to the state the write starts from.
        std::vector<Step> before;
        size_t offset;
        size_t size;
    };
    const Case cases[] = {
        // The last chunk has a block; three new chunks and a larger table.
        {"append", {W(0, 5000)}, 5000, 3 * CHUNK},
        // Past the end of a shrunk buffer whose last chunk holds stale bytes.
        {"append after a gap", {W(0, 5000), T(4100)}, 6000, 3 * CHUNK},
        // Holes on both sides of a chunk that has a block; the length stays.
        {"fill a hole inside", {W(0, 100), W(12300, 10), T(40000)}, 5000, 4 * CHUNK},
        // Two holes below the length, then two new chunks.
        {"fill a hole and append", {W(0, 100), T(10000)}, 6000, 4 * CHUNK},
        // Three chunks with blocks, then two new ones.
        {"overwrite and append", {W(0, 9000)}, 4000, 4 * CHUNK},
        // Nothing to allocate: the first attempt succeeds.
        {"overwrite inside", {W(0, 9000)}, 100, 2 * CHUNK},
    };
    for (const Case &c : cases) {
        BigBuffer buf;
        unsigned seed = 0;
        for (const Step &s : c.before) {
            if (s.isWrite) {
                const std::string data = pattern(s.size, ++seed);
                ASSERT_EQ(buf.write(data.data(), data.size(), s.offset), static_cast<int>(s.size))
                    << c.name;
            } else {
                ASSERT_EQ(buf.truncate(s.offset), 0) << c.name;
            }
        }
        const std::string data = pattern(c.size, ++seed);
        const long needed = allocationsNeeded(buf, c.offset, c.size);
        const Look before = lookAt(buf);
        const long live = liveAllocations();

        long k = 0;
        for (; k < MAX_ATTEMPTS; ++k) {
            failAllocationAfter(k);
            int res = 0;
            bool threw = false;
            try {
                res = buf.write(data.data(), data.size(), c.offset);
            } catch (const std::bad_alloc &) {
                threw = true;
            }
            if (!stopFailingAllocations()) {
                EXPECT_FALSE(threw) << c.name;
                EXPECT_EQ(res, static_cast<int>(c.size)) << c.name;
                break;
            }
            EXPECT_TRUE(threw) << c.name << ": allocation " << k << " failed silently";
            EXPECT_EQ(live, liveAllocations()) << c.name << ": allocation " << k << " leaked";
            const Look after = lookAt(buf);
            EXPECT_EQ(before.len, after.len) << c.name << ": allocation " << k;
            EXPECT_EQ(before.blocks, after.blocks) << c.name << ": allocation " << k;
            EXPECT_EQ(before.bytes, after.bytes) << c.name << ": allocation " << k;
        }
        // Every block and the table were failed in turn, and nothing else
        // was allocated.
        EXPECT_EQ(needed, k) << c.name;

        std::string expect = before.bytes;
        if (c.offset + c.size > expect.size()) {
            expect.resize(c.offset + c.size, '\0');
        }
        expect.replace(c.offset, c.size, data);
        EXPECT_EQ(lookAt(buf).bytes, expect) << c.name;
        EXPECT_EQ(buf.chunks.size(), BigBuffer::chunksCount(expect.size())) << c.name;
    }
}

TEST(BigBufferOutOfMemory, FailedBlockAllocationLeavesTheChunkEmpty) {
    BigBuffer::ChunkWrapper w;
    failAllocationAfter(0);
    EXPECT_THROW(w.write("x", 10, 1), std::bad_alloc);
    EXPECT_TRUE(stopFailingAllocations());
    EXPECT_EQ(w.ptr(false), nullptr);
    failAllocationAfter(0);
    EXPECT_THROW(w.ptr(true), std::bad_alloc);
    EXPECT_TRUE(stopFailingAllocations());
    EXPECT_EQ(w.ptr(false), nullptr);
}

TEST(DataNodeOutOfMemory, FailedWriteKeepsStateTimesAndFlag) {
    TempDir tmp;
    const std::string contents = pattern(5000, 1);
    ExistingEntries archive(tmp, {{S_IFREG | 0644, contents, {}}});
    DataNode &n = *archive.nodes[0];
    ASSERT_EQ(0, n.open(archive.zip));
    const struct timespec mtime = n.mtime(), ctime = n.ctime();
    const std::string data = pattern(3 * CHUNK, 2);
    const size_t offset = 4000;

    long k = 0;
    for (; k < MAX_ATTEMPTS; ++k) {
        failAllocationAfter(k);
        int res = 0;
        bool threw = false;
        try {
            res = n.write(data.data(), data.size(), offset);
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        if (!stopFailingAllocations()) {
            EXPECT_FALSE(threw);
            EXPECT_EQ(static_cast<int>(data.size()), res);
            break;
        }
        EXPECT_TRUE(threw) << "allocation " << k;
        EXPECT_EQ(NodeState::LOADED, DataNodeTestAccess::state(n)) << "allocation " << k;
        EXPECT_EQ(mtime, n.mtime()) << "allocation " << k;
        EXPECT_EQ(ctime, n.ctime()) << "allocation " << k;
        EXPECT_FALSE(n.isMetadataChanged()) << "allocation " << k;
        EXPECT_EQ(contents.size(), n.size()) << "allocation " << k;
        std::string now(contents.size(), '\0');
        EXPECT_EQ(static_cast<int>(now.size()), n.read(&now[0], now.size(), 0));
        EXPECT_EQ(contents, now) << "allocation " << k;
    }
    EXPECT_GT(k, 1) << "the blocks must fail as well as the table";
    EXPECT_LT(k, MAX_ATTEMPTS);

    EXPECT_EQ(NodeState::MODIFIED, DataNodeTestAccess::state(n));
    EXPECT_TRUE(n.isMetadataChanged());
    EXPECT_EQ(offset + data.size(), n.size());
    n.close();
}

}  // namespace

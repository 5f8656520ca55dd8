// Growing a file past the length whose chunk table would take more than a
// quarter of the machine's memory is refused with EFBIG; growing it so that
// the tables of all buffers together would take more than that quarter, or
// so that new table storage would take more than half of the memory
// available now, with ENOMEM; all before anything is allocated, leaving
// file and node as they were. Tables are weighed by the storage they take,
// which appends grow ahead of the length, and a file shrunk far enough
// gives its storage back. The machine and its available memory are made
// small (SmallMachine), so the limits are near enough for a test to reach
// them cheaply.
//
// This program replaces the global operator new (failingAlloc.cc): a
// refused call must not even try to allocate.
#include "tree/bigBuffer.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempDir.h"
#include "tests/tree/bigBufferTestAccess.h"
#include "tests/tree/dataNodeTestAccess.h"
#include "tests/tree/existingEntries.h"
#include "tests/tree/failingAlloc.h"
#include "tree/dataNode.h"

namespace {

constexpr size_t CHUNK = BigBuffer::chunkSize;
constexpr size_t ENTRY = sizeof(BigBuffer::ChunkWrapper);
constexpr zip_uint64_t MiB = zip_uint64_t(1) << 20;
constexpr zip_uint64_t GiB = zip_uint64_t(1) << 30;
constexpr zip_uint64_t TiB = GiB << 10;
// A machine a quarter of whose memory holds a table of eight chunks: the
// limit is 32 KiB.
constexpr zip_uint64_t TINY = 4 * 8 * ENTRY;
constexpr size_t TINY_LIMIT = 8 * CHUNK;
// The smallest table that is weighed against the memory available, the
// length it covers, and an available memory half of which holds it exactly.
constexpr zip_uint64_t WEIGHED = BigBuffer::checkedTableBytes / ENTRY + 1;
constexpr size_t WEIGHED_LENGTH = WEIGHED * CHUNK;
constexpr zip_uint64_t HOLDS_WEIGHED = 2 * WEIGHED * ENTRY;
// An available memory no table of these tests comes near.
constexpr zip_uint64_t PLENTY = 64 * GiB;

// Bytes that are never zero, so a hole that fails to read as zeros shows.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((seed * 31 + i) % 251 + 1);
    }
    return s;
}

std::string contentsOf(const BigBuffer &b) {
    std::string out(b.len, '\x7f');
    EXPECT_EQ(b.read(&out[0], out.size(), 0), static_cast<int>(out.size()));
    return out;
}

// Runs op with every allocation failing; true when op tried none.
template <typename Op>
bool allocatesNothing(Op op) {
    const long live = liveAllocations();
    failAllocationAfter(0);
    op();
    const bool tried = stopFailingAllocations();
    return !tried && live == liveAllocations();
}

TEST(BigBufferLengthLimit, FollowsTheMemorySize) {
    struct Case {
        zip_uint64_t memory;
        zip_uint64_t limit;
    };
    const Case cases[] = {
        {1, 0},
        {4 * ENTRY - 1, 0},
        {4 * ENTRY, CHUNK},
        {TINY, TINY_LIMIT},
        // A partial table entry holds no chunk.
        {TINY + 4 * ENTRY - 1, TINY_LIMIT},
        // A quarter of 1 GiB as table covers 128 GiB of contents.
        {GiB, GiB / 4 / ENTRY * CHUNK},
        // Too large to multiply out: no limit.
        {UINT64_MAX, UINT64_MAX},
    };
    for (const Case &c : cases) {
        SmallMachine machine(c.memory);
        EXPECT_EQ(c.limit, BigBuffer::maxLength()) << c.memory;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    ASSERT_GT(pages, 0);
    ASSERT_GT(pageSize, 0);
    const zip_uint64_t memory = zip_uint64_t(pages) * zip_uint64_t(pageSize);
    EXPECT_EQ(memory / 4 / ENTRY * CHUNK, BigBuffer::maxLength()) << "the machine's own memory";
}

TEST(BigBufferLengthLimit, GrowingPastTheLimitIsRefusedWithoutAllocating) {
    struct Case {
        const char *name;
        zip_uint64_t memory;
        bool isWrite;
        size_t offset;  // write offset, or the new length for a truncation
        size_t size;
        bool refused;
    };
    const Case cases[] = {
        // What a phone with 1 GiB gets for truncate -s 1T.
        {"truncate to 1 TiB, 1 GiB machine", GiB, false, TiB, 0, true},
        {"write at 1 TiB, 1 GiB machine", GiB, true, TiB, 10, true},
        {"truncate to the limit", TINY, false, TINY_LIMIT, 0, false},
        {"truncate one past the limit", TINY, false, TINY_LIMIT + 1, 0, true},
        {"truncate to the largest size", TINY, false, SIZE_MAX, 0, true},
        {"write ending at the limit", TINY, true, TINY_LIMIT - 10, 10, false},
        {"write ending one past the limit", TINY, true, TINY_LIMIT - 9, 10, true},
        {"write starting past the limit", TINY, true, TINY_LIMIT + CHUNK, 1, true},
        {"empty write at the limit", TINY, true, TINY_LIMIT, 0, false},
        {"empty write one past the limit", TINY, true, TINY_LIMIT + 1, 0, true},
        // offset + size wraps around to a small length.
        {"write whose end wraps", TINY, true, SIZE_MAX - 4, 10, true},
    };
    for (const Case &c : cases) {
        BigBuffer buf;
        const std::string head = pattern(100, 1);
        ASSERT_EQ(buf.write(head.data(), head.size(), 0), 100);
        const std::string data = pattern(c.size, 2);
        SmallMachine machine(c.memory);

        auto call = [&] {
            return c.isWrite ? buf.write(data.data(), data.size(), c.offset)
                             : buf.truncate(c.offset);
        };
        if (c.refused) {
            int res = 0;
            EXPECT_TRUE(allocatesNothing([&] { res = call(); })) << c.name;
            EXPECT_EQ(c.isWrite ? -EFBIG : EFBIG, res) << c.name;
            EXPECT_EQ(100u, buf.len) << c.name;
            EXPECT_EQ(1u, buf.chunks.size()) << c.name;
            EXPECT_EQ(head, contentsOf(buf)) << c.name;
            continue;
        }
        EXPECT_EQ(c.isWrite ? static_cast<int>(c.size) : 0, call()) << c.name;
        const size_t length = c.isWrite ? c.offset + c.size : c.offset;
        ASSERT_EQ(length, buf.len) << c.name;
        std::string expect = head;
        expect.resize(length, '\0');
        expect.replace(c.isWrite ? c.offset : length, c.size, data);
        EXPECT_EQ(expect, contentsOf(buf)) << c.name;
    }
}

TEST(BigBufferLengthLimit, GrowingPastTheAvailableMemoryIsRefusedWithoutAllocating) {
    struct Case {
        const char *name;
        zip_uint64_t memory;
        zip_uint64_t available;  // 0: what the kernel reports
        bool isWrite;
        size_t offset;  // write offset, or the new length for a truncation
        size_t size;
        int refusal;  // 0, EFBIG or ENOMEM
    };
    const Case cases[] = {
        // truncate -s 10T and -s 1T on a 23 GiB machine.
        {"truncate to 10 TiB, 23 GiB machine", 23 * GiB, 20 * GiB, false, 10 * TiB, 0, EFBIG},
        {"truncate to 1 TiB, 3 GiB available", 23 * GiB, 3 * GiB, false, TiB, 0, ENOMEM},
        {"write at 1 TiB, 3 GiB available", 23 * GiB, 3 * GiB, true, TiB, 10, ENOMEM},
        {"truncate to a table of half the available memory", GiB, HOLDS_WEIGHED, false,
         WEIGHED_LENGTH, 0, 0},
        {"truncate to one chunk more", GiB, HOLDS_WEIGHED, false, WEIGHED_LENGTH + 1, 0, ENOMEM},
        {"write ending at a table of half the available memory", GiB, HOLDS_WEIGHED, true,
         WEIGHED_LENGTH - 10, 10, 0},
        {"write ending one chunk further", GiB, HOLDS_WEIGHED, true, WEIGHED_LENGTH - 9, 10,
         ENOMEM},
        // Below checkedTableBytes the kernel's figures are not looked at.
        {"truncate to the largest table not weighed", GiB, 1, false, WEIGHED_LENGTH - CHUNK, 0, 0},
        {"write ending in the largest table not weighed", GiB, 1, true, WEIGHED_LENGTH - CHUNK - 10,
         10, 0},
        {"truncate to the smallest table weighed", GiB, 1, false, WEIGHED_LENGTH - CHUNK + 1, 0,
         ENOMEM},
        // A length this machine can never hold is that, whatever is free.
        {"past both limits", TINY, 1, false, WEIGHED_LENGTH, 0, EFBIG},
        // The kernel's own figure: no machine has 4 TiB available for a
        // table of 2 TiB.
        {"truncate to 1 PiB, no memory limit", UINT64_MAX, 0, false, 1024 * TiB, 0, ENOMEM},
    };
    for (const Case &c : cases) {
        BigBuffer buf;
        const std::string head = pattern(100, 1);
        ASSERT_EQ(buf.write(head.data(), head.size(), 0), 100);
        const std::string data = pattern(c.size, 2);
        SmallMachine machine(c.memory, c.available);

        int res = 0;
        auto call = [&] {
            res =
                c.isWrite ? buf.write(data.data(), data.size(), c.offset) : buf.truncate(c.offset);
        };
        if (c.refusal != 0) {
            EXPECT_TRUE(allocatesNothing(call)) << c.name;
            EXPECT_EQ(c.isWrite ? -c.refusal : c.refusal, res) << c.name;
            EXPECT_EQ(100u, buf.len) << c.name;
            EXPECT_EQ(1u, buf.chunks.size()) << c.name;
            EXPECT_EQ(head, contentsOf(buf)) << c.name;
            continue;
        }
        call();
        EXPECT_EQ(c.isWrite ? static_cast<int>(c.size) : 0, res) << c.name;
        const size_t length = c.isWrite ? c.offset + c.size : c.offset;
        ASSERT_EQ(length, buf.len) << c.name;
        // Too long to compare whole: the head, the hole's last chunk and
        // what was written.
        std::string start(head.size(), '\0');
        EXPECT_EQ(100, buf.read(&start[0], start.size(), 0)) << c.name;
        EXPECT_EQ(head, start) << c.name;
        const size_t end = c.isWrite ? c.offset : length;
        std::string hole(CHUNK, '\x7f');
        EXPECT_EQ(static_cast<int>(CHUNK), buf.read(&hole[0], hole.size(), end - CHUNK)) << c.name;
        EXPECT_EQ(std::string(CHUNK, '\0'), hole) << c.name;
        std::string written(c.size, '\0');
        EXPECT_EQ(static_cast<int>(c.size), buf.read(&written[0], written.size(), end)) << c.name;
        EXPECT_EQ(data, written) << c.name;
    }
}

TEST(BigBufferLengthLimit, AppendsTakeNoMoreTableStorageThanWasWeighed) {
    // A table of 20 MiB (a 10 GiB file) that one more chunk makes too small:
    // doubling it would take 40 MiB while the old 20 MiB still lives.
    constexpr zip_uint64_t HELD = 20 * MiB / ENTRY;
    constexpr size_t LENGTH = HELD * CHUNK;
    struct Case {
        const char *name;
        zip_uint64_t memory;
        zip_uint64_t available;
        zip_uint64_t bound;  // the most the new storage may take; 0: refused
        bool doubles;        // the storage is exactly twice what it was
    };
    const Case cases[] = {
        {"half of 64 MiB available", GiB, 64 * MiB, 32 * MiB, false},
        {"a quarter of 128 MiB for all tables", 128 * MiB, PLENTY, 32 * MiB, false},
        {"room for exactly the length's table", 4 * (HELD + 1) * ENTRY, PLENTY, (HELD + 1) * ENTRY,
         false},
        {"no room for the length's table", GiB, 2 * HELD * ENTRY, 0, false},
        // Where memory is plenty, appends still double the table.
        {"plenty", GiB, PLENTY, 2 * HELD * ENTRY, true},
    };
    const std::string data = pattern(10, 6);
    for (const Case &c : cases) {
        BigBuffer buf;
        {
            SmallMachine large(GiB, PLENTY);
            ASSERT_EQ(0, buf.truncate(LENGTH)) << c.name;
        }
        ASSERT_EQ(HELD, buf.chunks.capacity()) << c.name;
        SmallMachine machine(c.memory, c.available);
        if (c.bound == 0) {
            int res = 0;
            EXPECT_TRUE(allocatesNothing([&] {
                res = buf.write(data.data(), data.size(), LENGTH);
            })) << c.name;
            EXPECT_EQ(-ENOMEM, res) << c.name;
            EXPECT_EQ(LENGTH, buf.len) << c.name;
            EXPECT_EQ(HELD, buf.chunks.capacity()) << c.name;
            EXPECT_EQ(HELD * ENTRY, BigBufferTestAccess::tablesBytes()) << c.name;
            continue;
        }
        ASSERT_EQ(10, buf.write(data.data(), data.size(), LENGTH)) << c.name;
        EXPECT_EQ(LENGTH + 10, buf.len) << c.name;
        EXPECT_LE(buf.chunks.capacity() * ENTRY, c.bound) << c.name;
        EXPECT_GE(buf.chunks.capacity(), HELD + 1) << c.name;
        if (c.doubles) {
            EXPECT_EQ(2 * HELD, buf.chunks.capacity()) << c.name;
        }
        EXPECT_EQ(buf.chunks.capacity() * ENTRY, BigBufferTestAccess::tablesBytes()) << c.name;
        std::string back(data.size(), '\0');
        EXPECT_EQ(10, buf.read(&back[0], back.size(), LENGTH)) << c.name;
        EXPECT_EQ(data, back) << c.name;
    }
    EXPECT_EQ(0u, BigBufferTestAccess::tablesBytes());
}

TEST(BigBufferLengthLimit, TablesTogetherStopAtAQuarterOfTheMemory) {
    // A 64 MiB machine: 16 MiB for all tables, four of 4 MiB (2 GiB files).
    constexpr zip_uint64_t MEMORY = 64 * MiB;
    constexpr zip_uint64_t TABLE = 4 * MiB / ENTRY;
    constexpr size_t LENGTH = TABLE * CHUNK;
    SmallMachine machine(MEMORY, PLENTY);
    ASSERT_EQ(0u, BigBufferTestAccess::tablesBytes());
    std::vector<std::unique_ptr<BigBuffer>> files;
    for (int i = 0; i < 6; ++i) {
        files.emplace_back(new BigBuffer());
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(0, files[i]->truncate(LENGTH)) << i;
    }
    EXPECT_EQ(MEMORY / 4, BigBufferTestAccess::tablesBytes());

    // Full: neither a fifth such file nor the smallest growth fits. Each
    // alone would be far below the single file's limit.
    BigBuffer &fifth = *files[4];
    const std::string data = pattern(10, 7);
    struct Refused {
        const char *name;
        bool isWrite;
        size_t offset;
    };
    const Refused refused[] = {
        {"truncate a fifth", false, LENGTH},
        {"write a fifth", true, LENGTH - 10},
        {"truncate to one chunk", false, 1},
        {"write one chunk", true, 0},
    };
    for (const Refused &r : refused) {
        int res = 0;
        EXPECT_TRUE(allocatesNothing([&] {
            res = r.isWrite ? fifth.write(data.data(), data.size(), r.offset)
                            : fifth.truncate(r.offset);
        })) << r.name;
        EXPECT_EQ(r.isWrite ? -ENOMEM : ENOMEM, res) << r.name;
        EXPECT_EQ(0u, fifth.len) << r.name;
        EXPECT_EQ(0u, fifth.chunks.capacity()) << r.name;
    }
    EXPECT_EQ(MEMORY / 4, BigBufferTestAccess::tablesBytes());
    // Growing inside the table a file has takes nothing more.
    EXPECT_EQ(10, files[3]->write(data.data(), data.size(), LENGTH - 10));

    // A file that goes away makes room for one of the same size.
    files[0].reset();
    EXPECT_EQ(0, fifth.truncate(LENGTH));
    EXPECT_EQ(ENOMEM, files[5]->truncate(1));

    // Shrunk to half, a file keeps its table; shrunk to a quarter, it gives
    // three quarters back.
    EXPECT_EQ(0, files[1]->truncate(LENGTH / 2));
    EXPECT_EQ(MEMORY / 4, BigBufferTestAccess::tablesBytes());
    EXPECT_EQ(ENOMEM, files[5]->truncate(1));
    EXPECT_EQ(0, files[1]->truncate(LENGTH / 4));
    EXPECT_EQ(MEMORY / 4 - 3 * MiB, BigBufferTestAccess::tablesBytes());
    EXPECT_EQ(ENOMEM, files[5]->truncate(LENGTH / 4 * 3 + 1));
    EXPECT_EQ(0, files[5]->truncate(LENGTH / 4 * 3));
    EXPECT_EQ(MEMORY / 4, BigBufferTestAccess::tablesBytes());

    files.clear();
    EXPECT_EQ(0u, BigBufferTestAccess::tablesBytes());
}

TEST(BigBufferLengthLimit, LoadedTablesCountAmongTheOthers) {
    TempDir tmp;
    const std::string contents = pattern(3 * CHUNK + 1, 8);
    ExistingEntries archive(tmp, {{S_IFREG | 0644, contents, {}}});
    std::unique_ptr<BigBuffer> loaded(new BigBuffer(archive.zip, 0, contents.size()));
    const zip_uint64_t held = loaded->chunks.capacity();
    ASSERT_GE(held, 4u);
    EXPECT_EQ(held * ENTRY, BigBufferTestAccess::tablesBytes());
    // Room for the loaded table and one entry more.
    SmallMachine machine(4 * (held + 1) * ENTRY, PLENTY);
    BigBuffer other;
    EXPECT_EQ(0, other.truncate(CHUNK));
    EXPECT_EQ(ENOMEM, other.truncate(CHUNK + 1));
    loaded.reset();
    EXPECT_EQ(0, other.truncate(2 * CHUNK));
}

TEST(BigBufferLengthLimit, ShrinkingFarGivesTheTableBack) {
    BigBuffer buf;
    {
        SmallMachine machine(GiB, HOLDS_WEIGHED);
        ASSERT_EQ(0, buf.truncate(WEIGHED_LENGTH));
    }
    ASSERT_EQ(WEIGHED, buf.chunks.capacity());

    // Shrunk to more than a quarter, the file keeps its table: growing back
    // into it takes no memory, so it is allowed however little is available.
    SmallMachine starved(GiB, 1);
    ASSERT_EQ(0, buf.truncate(WEIGHED_LENGTH / 2));
    EXPECT_EQ(WEIGHED, buf.chunks.capacity());
    int res = -1;
    EXPECT_TRUE(allocatesNothing([&] { res = buf.truncate(WEIGHED_LENGTH); }));
    EXPECT_EQ(0, res);
    EXPECT_EQ(WEIGHED_LENGTH, buf.len);
    EXPECT_EQ(ENOMEM, buf.truncate(WEIGHED_LENGTH + CHUNK));

    // Shrunk further, the table is given back, and growing again is weighed
    // again.
    const std::string head = pattern(100, 9);
    ASSERT_EQ(100, buf.write(head.data(), head.size(), 0));
    ASSERT_EQ(0, buf.truncate(100));
    EXPECT_EQ(1u, buf.chunks.capacity());
    EXPECT_EQ(ENTRY, BigBufferTestAccess::tablesBytes());
    EXPECT_EQ(head, contentsOf(buf));
    EXPECT_TRUE(allocatesNothing([&] { res = buf.truncate(WEIGHED_LENGTH); }));
    EXPECT_EQ(ENOMEM, res);
    EXPECT_EQ(100u, buf.len);

    struct Case {
        const char *name;
        zip_uint64_t available;
        bool failAllocation;
        zip_uint64_t capacity;  // after the shrink
    };
    // From 8 * WEIGHED entries to 2 * WEIGHED: the smaller storage is new
    // storage larger than checkedTableBytes.
    const Case cases[] = {
        {"granted", 4 * WEIGHED * ENTRY, false, 2 * WEIGHED},
        {"more than half the available memory", 4 * WEIGHED * ENTRY - 1, false, 8 * WEIGHED},
        {"failing allocation", PLENTY, true, 8 * WEIGHED},
    };
    for (const Case &c : cases) {
        BigBuffer big;
        const std::string data = pattern(100, 10);
        ASSERT_EQ(100, big.write(data.data(), data.size(), 0)) << c.name;
        {
            SmallMachine plenty(GiB, PLENTY);
            ASSERT_EQ(0, big.truncate(8 * WEIGHED_LENGTH)) << c.name;
        }
        ASSERT_EQ(8 * WEIGHED, big.chunks.capacity()) << c.name;
        SmallMachine machine(GiB, c.available);
        if (c.failAllocation) {
            failAllocationAfter(0);
        }
        EXPECT_EQ(0, big.truncate(2 * WEIGHED_LENGTH)) << c.name;
        if (c.failAllocation) {
            EXPECT_TRUE(stopFailingAllocations()) << c.name;
        }
        EXPECT_EQ(2 * WEIGHED_LENGTH, big.len) << c.name;
        EXPECT_EQ(c.capacity, big.chunks.capacity()) << c.name;
        EXPECT_EQ((c.capacity + buf.chunks.capacity()) * ENTRY, BigBufferTestAccess::tablesBytes())
            << c.name;
        std::string start(data.size(), '\0');
        EXPECT_EQ(100, big.read(&start[0], start.size(), 0)) << c.name;
        EXPECT_EQ(data, start) << c.name;
    }
}

TEST(BigBufferLengthLimit, ShrinkingAndWritingInsideStayAllowedPastTheLimit) {
    // Grown while the machine was large; the limit then falls below it.
    BigBuffer buf;
    ASSERT_EQ(0, buf.truncate(4 * TINY_LIMIT));
    SmallMachine machine(TINY);
    const std::string data = pattern(10, 3);
    EXPECT_EQ(10, buf.write(data.data(), data.size(), 3 * TINY_LIMIT));
    EXPECT_EQ(4 * TINY_LIMIT, buf.len);
    EXPECT_EQ(EFBIG, buf.truncate(4 * TINY_LIMIT + 1));
    EXPECT_EQ(-EFBIG, buf.write(data.data(), data.size(), 4 * TINY_LIMIT - 5));
    EXPECT_EQ(4 * TINY_LIMIT, buf.len);
    EXPECT_EQ(0, buf.truncate(2 * TINY_LIMIT));
    EXPECT_EQ(2 * TINY_LIMIT, buf.len);
    EXPECT_EQ(0, buf.truncate(TINY_LIMIT));
    EXPECT_EQ(TINY_LIMIT, buf.len);
}

TEST(DataNodeLengthLimit, RefusedGrowthLeavesTheNodeAsItWas) {
    TempDir tmp;
    const std::string contents = pattern(5000, 4);
    ExistingEntries archive(tmp, {{S_IFREG | 0644, contents, {}}});
    DataNode &n = *archive.nodes[0];
    ASSERT_EQ(0, n.open(archive.zip));
    const struct timespec mtime = n.mtime(), ctime = n.ctime();
    const std::string data = pattern(10, 5);

    struct Case {
        const char *name;
        zip_uint64_t available;  // 0: what the kernel reports
        bool isWrite;
        size_t offset;
        int expect;
    };
    const Case refused[] = {
        {"truncate to 1 TiB", 0, false, TiB, EFBIG},
        {"write at 1 TiB", 0, true, TiB, -EFBIG},
        {"truncate past the available memory", HOLDS_WEIGHED, false, WEIGHED_LENGTH + 1, ENOMEM},
        {"write past the available memory", HOLDS_WEIGHED, true, WEIGHED_LENGTH, -ENOMEM},
    };
    for (const Case &c : refused) {
        SmallMachine machine(GiB, c.available);
        int res = 0;
        EXPECT_TRUE(allocatesNothing([&] {
            res = c.isWrite ? n.write(data.data(), data.size(), c.offset) : n.truncate(c.offset);
        })) << c.name;
        EXPECT_EQ(c.expect, res) << c.name;
        EXPECT_EQ(NodeState::LOADED, DataNodeTestAccess::state(n)) << c.name;
        EXPECT_EQ(mtime, n.mtime()) << c.name;
        EXPECT_EQ(ctime, n.ctime()) << c.name;
        EXPECT_FALSE(n.isMetadataChanged()) << c.name;
        EXPECT_EQ(contents.size(), n.size()) << c.name;
        EXPECT_EQ(contents, readAll(n, archive.zip)) << c.name;
    }

    // Up to the limit both still work.
    SmallMachine tiny(TINY);
    EXPECT_EQ(0, n.truncate(TINY_LIMIT));
    EXPECT_EQ(NodeState::MODIFIED, DataNodeTestAccess::state(n));
    EXPECT_EQ(static_cast<int>(data.size()), n.write(data.data(), data.size(), TINY_LIMIT - 10));
    EXPECT_EQ(TINY_LIMIT, n.size());
    EXPECT_EQ(-EFBIG, n.write(data.data(), data.size(), TINY_LIMIT - 9));
    EXPECT_EQ(EFBIG, n.truncate(TINY_LIMIT + 1));
    EXPECT_EQ(TINY_LIMIT, n.size());
    n.close();
}

}  // namespace

/*
 * Checks the chunked buffer against simple references: the chunk wrapper's ownership and zero
 * filling, the offset arithmetic, and reads, writes and truncations compared after every step with
 * a zero-filled string that also records which chunks a write touched. Tests of offsets past 4 GiB
 * and of INT_MAX-sized transfers rely on holes and on mmap regions that cost little memory. The
 * loading tests build archives with ArchiveBuilder or byte by byte. They then damage data, CRCs or
 * declared sizes, and expect the loading constructor to refuse with a runtime_error instead of
 * accepting the entry.
 */
#include "tree/bigBuffer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"

namespace {

// Several tables below take the chunk size to be 4096: for example, 4097 lands in chunk 1 at
// offset 1.
constexpr size_t CHUNK = BigBuffer::chunkSize;
constexpr zip_uint64_t GiB = zip_uint64_t(1) << 30;
// The largest count one read or write can report, since both return int.
constexpr size_t MAX_IO = INT_MAX;

// Bytes that are never zero, so a hole that fails to read as zeros shows.
std::string pattern(size_t n, unsigned seed) {
    // seed * 31 + i modulo 251, plus 1, keeps every byte in 1..251. The seed shifts the sequence,
    // so the data of different writes differs.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((seed * 31 + i) % 251 + 1);
    }
    return s;
}

// Loops from the current done offset, because one read may return fewer bytes than asked. A zero
// or negative answer before the length records a failure and stops the loop instead of spinning.
std::string readAll(const BigBuffer &b) {
    std::string out(b.len, '\0');
    size_t done = 0;
    while (done < out.size()) {
        int n = b.read(&out[done], out.size() - done, done);
        if (n <= 0) {
            ADD_FAILURE() << "read stopped at " << done << " of " << out.size();
            break;
        }
        done += static_cast<size_t>(n);
    }
    return out;
}

// ---------------------------------------------------------------- chunks

static_assert(std::is_nothrow_move_constructible<BigBuffer::ChunkWrapper>::value,
              "the vector must move chunks, never copy them");
static_assert(!std::is_copy_constructible<BigBuffer::ChunkWrapper>::value,
              "two chunks must never share a block");

TEST(ChunkWrapper, MoveHandsTheBlockOver) {
    // A fresh wrapper owns no block. ptr(true) allocates one, and later calls return the same
    // pointer.
    BigBuffer::ChunkWrapper a;
    EXPECT_EQ(a.ptr(false), nullptr);
    char *block = a.ptr(true);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(a.ptr(true), block) << "a second request must not allocate again";

    // The move hands the pointer over and leaves the source empty, so destroying both frees the
    // block once.
    BigBuffer::ChunkWrapper b(std::move(a));
    EXPECT_EQ(b.ptr(false), block);
    EXPECT_EQ(a.ptr(false), nullptr);

    BigBuffer::ChunkWrapper c;
    c.ptr(true);
    c = std::move(b);  // c's own block is freed (the leak check sees it)
    EXPECT_EQ(c.ptr(false), block);
    EXPECT_EQ(b.ptr(false), nullptr);
}

// Each truncation doubles the length and adds a chunk. After twenty, the length is 4097 * 2^20 -
// 4096, about 4 GiB in roughly 2^20 chunks. The vector grows many times over, yet chunk 0 must
// keep its block and still read 'x'.
TEST(ChunkWrapper, GrowingTheVectorKeepsBlocksInPlace) {
    BigBuffer buf;
    buf.write("x", 1, 0);
    char *first = buf.chunks[0].ptr(false);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 20; ++i) {
        buf.truncate(buf.len * 2 + CHUNK);
    }
    EXPECT_EQ(buf.chunks[0].ptr(false), first);
    char c = 0;
    EXPECT_EQ(buf.read(&c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
}

TEST(ChunkWrapper, FreshBlockIsZeroOutsideTheWrite) {
    struct Case {
        // Each case gives a position in the chunk, a byte count, and how many bytes fit. For
        // example, 500 bytes at 4000 copy only 96, the room left before 4096.
        unsigned pos;
        size_t count;
        size_t expectCopied;
    };
    const Case cases[] = {
        {0, 1, 1}, {100, 10, 10}, {4095, 1, 1}, {4000, 500, 96}, {0, 4096, 4096}, {0, 9000, 4096},
    };
    for (const Case &c : cases) {
        BigBuffer::ChunkWrapper w;
        std::string src = pattern(c.count, c.pos);
        // write takes source, position and count, and returns the count copied. Reading the whole
        // chunk back must show zeros everywhere outside that range.
        EXPECT_EQ(w.write(src.data(), c.pos, c.count), c.expectCopied) << c.pos << "+" << c.count;
        std::string all(CHUNK, '\x7f');
        // The 0x7f fill makes any byte the read does not set show.
        EXPECT_EQ(w.read(&all[0], 0, CHUNK), CHUNK);
        std::string expect(CHUNK, '\0');
        expect.replace(c.pos, c.expectCopied, src, 0, c.expectCopied);
        EXPECT_EQ(all, expect) << c.pos << "+" << c.count;
    }
}

TEST(ChunkWrapper, ReadWithoutBlockGivesZerosClippedToTheChunk) {
    BigBuffer::ChunkWrapper w;
    std::string out(CHUNK, '\x7f');
    // A hole reads as zeros, clipped at the chunk end like a write: 4096 - 4000 leaves 96 bytes,
    // and the next output byte keeps its marker.
    EXPECT_EQ(w.read(&out[0], 4000, CHUNK), 96u);
    EXPECT_EQ(out.substr(0, 96), std::string(96, '\0'));
    EXPECT_EQ(out[96], '\x7f') << "read past the chunk's end";
    EXPECT_EQ(w.ptr(false), nullptr) << "reading must not allocate";
    w.clearTail(0);
    EXPECT_EQ(w.ptr(false), nullptr) << "clearing must not allocate";
}

TEST(BigBufferArithmetic, OffsetsAndCounts) {
    struct Case {
        zip_uint64_t value;
        zip_uint64_t number;
        unsigned offset;
        zip_uint64_t count;
    };
    const zip_uint64_t top = UINT64_MAX;
    // Each row is a value with its chunk number, its offset in that chunk, and the chunks needed
    // to hold that many bytes. 4 GiB + 5 lies in chunk 2^20 at offset 5 and needs 2^20 + 1 chunks.
    // At UINT64_MAX the count must be 2^52.
    const Case cases[] = {
        {0, 0, 0, 0},
        {1, 0, 1, 1},
        {4095, 0, 4095, 1},
        {4096, 1, 0, 1},
        {4097, 1, 1, 2},
        {4 * GiB + 5, GiB / 1024, 5, GiB / 1024 + 1},
        // The rounding up must not wrap for lengths an archive can declare.
        {0xFFFFFFFFFFFFF001ull, 0xFFFFFFFFFFFFFull, 1, 1ull << 52},
        {top, 0xFFFFFFFFFFFFFull, 4095, 1ull << 52},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(BigBuffer::chunkNumber(c.value), c.number) << c.value;
        EXPECT_EQ(BigBuffer::chunkOffset(c.value), c.offset) << c.value;
        EXPECT_EQ(BigBuffer::chunksCount(c.value), c.count) << c.value;
    }
}

// ------------------------------------------------------ read/write/truncate

// The buffer against a plain string in which every growth fills with zeros,
// plus which chunks a write has touched: only those may own memory.
class Model {
public:
    // Grows in two steps: first a gap before the offset is zero-filled, then the string widens to
    // cover the write. A write past the end thus leaves zeros in between, as the buffer must.
    void write(const std::string &data, size_t offset) {
        if (offset > bytes.size()) {
            bytes.resize(offset, '\0');
        }
        if (offset + data.size() > bytes.size()) {
            bytes.resize(offset + data.size(), '\0');
        }
        bytes.replace(offset, data.size(), data);
        // The resize keeps earlier marks. Each byte of data then marks its chunk, so an empty
        // write marks nothing, even when it extends the length.
        touched.resize(BigBuffer::chunksCount(bytes.size()), false);
        for (size_t i = 0; i < data.size(); ++i) {
            touched[(offset + i) / CHUNK] = true;
        }
    }
    // Chunks past the new count lose their marks. A chunk cut off by a shrink and brought back by
    // a later growth must therefore own no block.
    void truncate(size_t n) {
        bytes.resize(n, '\0');
        touched.resize(BigBuffer::chunksCount(n), false);
    }

    std::string bytes;
    std::vector<bool> touched;
};

// Checks the length, the chunk count, every byte, and that each chunk no write has touched owns no
// block. ptr is called through a non-const reference, hence the const_cast.
void expectSame(const BigBuffer &buf, const Model &m, const std::string &where) {
    ASSERT_EQ(buf.len, m.bytes.size()) << where;
    ASSERT_EQ(buf.chunks.size(), BigBuffer::chunksCount(buf.len)) << where;
    EXPECT_EQ(readAll(buf), m.bytes) << where;
    for (size_t i = 0; i < buf.chunks.size(); ++i) {
        if (!m.touched[i]) {
            EXPECT_EQ(const_cast<BigBuffer &>(buf).chunks[i].ptr(false), nullptr)
                << where << ": hole chunk " << i << " owns memory";
        }
    }
}

struct Op {
    bool isWrite;
    size_t offset;  // write offset, or the new length for a truncation
    size_t size;
};

Op W(size_t offset, size_t size) { return Op{true, offset, size}; }
Op T(size_t length) { return Op{false, length, 0}; }

struct Scenario {
    const char *name;
    std::vector<Op> ops;
};

TEST(BigBuffer, ScenariosMatchAZeroFilledString) {
    // Each scenario is checked after every step, so a message names the first step that diverges.
    // Those that cut a chunk partway, as T(4100) does, require stale bytes past the new end to
    // read as zeros once the length grows again.
    const Scenario scenarios[] = {
        {"truncate up leaves a hole", {T(10000)}},
        {"write into a hole", {T(5000), W(0, 1)}},
        {"write past the end, then into the hole", {W(10000, 10), W(5000, 10)}},
        {"shrink inside a chunk, grow by truncate", {W(0, 5000), T(4100), T(5000)}},
        {"shrink inside a chunk, grow by write", {W(0, 5000), T(4100), W(4999, 1)}},
        {"shrink, write at the new end, grow", {W(0, 5000), T(4100), W(4100, 5), T(8000)}},
        {"shrink to a chunk edge and grow", {W(0, 8192), T(4096), T(8192)}},
        {"shrink to nothing and grow", {W(0, 5000), T(0), T(5000), W(6000, 3)}},
        {"empty write past the end sets the length", {W(0, 100), W(8192, 0)}},
        {"empty write past a shrunk end", {W(0, 5000), T(4100), W(4500, 0)}},
        {"empty write at the end", {W(0, 4096), W(4096, 0)}},
        {"write across chunk edges", {W(4090, 10), W(8000, 9000)}},
        {"write inside keeps the length", {W(0, 9000), W(50, 100)}},
        {"overwrite the tail and extend", {W(0, 5000), W(4990, 20)}},
        {"truncate to the same length", {W(0, 5000), T(5000)}},
    };
    for (const Scenario &s : scenarios) {
        BigBuffer buf;
        Model m;
        unsigned seed = 0;
        for (const Op &op : s.ops) {
            // The label reads like "write into a hole after write 0+1".
            std::string where = std::string(s.name) + " after " +
                                (op.isWrite ? "write " : "truncate ") + std::to_string(op.offset) +
                                (op.isWrite ? "+" + std::to_string(op.size) : "");
            if (op.isWrite) {
                // A new seed for each write gives it different bytes, so an overwrite that did not
                // happen shows.
                std::string data = pattern(op.size, ++seed);
                EXPECT_EQ(buf.write(data.data(), data.size(), op.offset), static_cast<int>(op.size))
                    << where;
                m.write(data, op.offset);
            } else {
                buf.truncate(op.offset);
                m.truncate(op.offset);
            }
            expectSame(buf, m, where);
        }
    }
}

TEST(BigBuffer, RandomOperationsMatchAZeroFilledString) {
    // A fixed seed makes a failing step repeat. Offsets below 20000 and sizes below 6000 keep
    // writes, truncations and holes within a handful of chunks.
    std::mt19937 rng(20240611);
    BigBuffer buf;
    Model m;
    for (unsigned i = 0; i < 3000; ++i) {
        size_t where = rng() % 20000;
        std::string what;
        if (rng() % 3 == 0) {
            buf.truncate(where);
            m.truncate(where);
            what = "truncate " + std::to_string(where);
        } else {
            std::string data = pattern(rng() % 6000, i);
            ASSERT_EQ(buf.write(data.data(), data.size(), where), static_cast<int>(data.size()));
            m.write(data, where);
            what = "write " + std::to_string(where) + "+" + std::to_string(data.size());
        }
        expectSame(buf, m, "step " + std::to_string(i) + ": " + what);
        // Stops at the first failing step, since later steps would only repeat its divergence.
        if (HasFailure()) {
            break;
        }
    }
}

TEST(BigBuffer, ReadsAreClippedToTheLength) {
    const size_t length = 10000;
    BigBuffer buf;
    std::string data = pattern(length, 7);
    buf.write(data.data(), data.size(), 0);
    struct Case {
        size_t offset;
        size_t size;
        int expect;
    };
    // Reads at or past the length give 0, and reads near the end are cut: 10 bytes at length - 4
    // give 4. A SIZE_MAX offset must not wrap into range, and a SIZE_MAX count returns the whole
    // 10000 bytes.
    const Case cases[] = {
        {0, 0, 0},           {0, 10, 10},       {length - 4, 10, 4}, {length, 10, 0},
        {length + 1, 10, 0}, {SIZE_MAX, 10, 0}, {4090, 100, 100},    {0, SIZE_MAX, int(length)},
        {4096, 4096, 4096},
    };
    for (const Case &c : cases) {
        // 200 spare bytes past the most a read can return let the check below see a byte written
        // past the returned count.
        std::string out(200 + std::min(c.size, length), '\x7f');
        EXPECT_EQ(buf.read(&out[0], c.size, c.offset), c.expect) << c.offset << "+" << c.size;
        if (c.expect > 0) {
            EXPECT_EQ(out.substr(0, size_t(c.expect)), data.substr(c.offset, size_t(c.expect)))
                << c.offset << "+" << c.size;
        }
        EXPECT_EQ(out[size_t(c.expect)], '\x7f')
            << c.offset << "+" << c.size << ": wrote past the count";
    }
}

TEST(BigBuffer, OffsetsBeyondFourGiBStayHoles) {
    // Far offsets cost only the vector of chunk pointers (a few MiB).
    BigBuffer buf;
    // far is past 5 GiB, so its chunk number needs more than 32 bits.
    const zip_uint64_t far = 5 * GiB + 3;
    std::string data = pattern(10, 1);
    EXPECT_EQ(buf.write(data.data(), data.size(), far), 10);
    EXPECT_EQ(buf.len, far + 10);
    ASSERT_EQ(buf.chunks.size(), BigBuffer::chunksCount(far + 10));

    std::string out(20, '\x7f');
    // Starting 5 bytes before far, the read gives 15: five hole zeros, then the ten written bytes,
    // clipped at the length far + 10.
    EXPECT_EQ(buf.read(&out[0], out.size(), far - 5), 15);
    EXPECT_EQ(out.substr(0, 5), std::string(5, '\0'));
    EXPECT_EQ(out.substr(5, 10), data);

    // A length that wraps at 32 bits (9 GiB is 1 GiB modulo 4 GiB) must not
    // be taken for a shorter one: a write far before the end keeps it.
    buf.truncate(9 * GiB);
    EXPECT_EQ(buf.write(data.data(), data.size(), GiB), 10);
    EXPECT_EQ(buf.len, 9 * GiB);
    EXPECT_EQ(buf.read(&out[0], 10, GiB), 10);
    EXPECT_EQ(out.substr(0, 10), data);
    EXPECT_EQ(buf.read(&out[0], 10, far), 10);
    EXPECT_EQ(out.substr(0, 10), data);
    // Four bytes before the 9 GiB end, a 20-byte read returns only those 4.
    EXPECT_EQ(buf.read(&out[0], 20, 9 * GiB - 4), 4);

    // Counts blocks over all 2,359,296 chunks of the 9 GiB length.
    size_t allocated = 0;
    for (BigBuffer::ChunkWrapper &c : buf.chunks) {
        allocated += c.ptr(false) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(allocated, 2u) << "only the two written chunks may own memory";
}

// Address space that costs almost no memory: every MiB of the first
// `mirrored` bytes shows the same MiB of a memory file, the rest is plain
// private memory. A read or write of gigabytes through it then touches only
// a few MiB.
class MirroredRegion {
public:
    // One MiB, the unit the memory file is mapped in again and again.
    static constexpr size_t SLICE = 1 << 20;

    MirroredRegion(size_t total, size_t mirrored) : size(total) {
        // Reserves the whole range inaccessible and without swap reservation, so the fixed
        // mappings below can replace parts of it at known addresses.
        base = static_cast<char *>(
            mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (base == MAP_FAILED) {
            base = nullptr;
            ADD_FAILURE() << "cannot reserve " << total << " bytes";
            return;
        }
        // A one-MiB memory file. Mapping it shared at every slice makes all slices show the same
        // pages, so gigabytes of address space cost a single MiB.
        fd = memfd_create("bigBuffer_test", 0);
        if (fd < 0 || ftruncate(fd, SLICE) != 0) {
            ADD_FAILURE() << "cannot make a memory file";
            return;
        }
        // Every slice maps file offset 0, so bytes written into the first MiB read the same at
        // every other mirrored MiB.
        for (size_t at = 0; at < mirrored; at += SLICE) {
            if (mmap(base + at, SLICE, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED) {
                ADD_FAILURE() << "cannot map slice at " << at;
                return;
            }
        }
        // The rest is private anonymous memory without reservation, which costs only where a test
        // touches it.
        if (mirrored < total &&
            mmap(base + mirrored, total - mirrored, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED) {
            ADD_FAILURE() << "cannot map the plain part";
            return;
        }
        // Set only when every mapping succeeded. Tests assert it before touching base.
        ok = true;
    }
    // Unmapping the reserved size removes every slice and the plain part at once; the memory file
    // is closed separately.
    ~MirroredRegion() {
        if (base != nullptr) {
            munmap(base, size);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    MirroredRegion(const MirroredRegion &) = delete;
    MirroredRegion &operator=(const MirroredRegion &) = delete;

    char *base = nullptr;
    size_t size;
    int fd = -1;
    bool ok = false;
};

TEST(BigBuffer, OneReadIsClippedToTheLargestInt) {
    // 3 GiB is more than INT_MAX, so the read must return INT_MAX and leave the destination from
    // INT_MAX onward untouched.
    const size_t asked = 3 * GiB;
    // The buffer is a hole except for bytes around the clipping point.
    BigBuffer buf;
    // A 3 GiB + 100 hole, with 20 patterned bytes starting 10 before INT_MAX. Half of them lie
    // before the clipping point and half after it.
    buf.truncate(asked + 100);
    std::string around = pattern(20, 3);
    const size_t aroundAt = MAX_IO - 10;
    buf.write(around.data(), around.size(), aroundAt);

    // Only the last MiB before the clipping point and what follows is plain
    // memory, so bytes there are not overwritten by later mirrored ones.
    const size_t plainFrom = (MAX_IO + 1) - MirroredRegion::SLICE;
    MirroredRegion dest(asked, plainFrom);
    ASSERT_TRUE(dest.ok);
    memset(dest.base + plainFrom, 0x7f, 2 * MirroredRegion::SLICE);

    EXPECT_EQ(buf.read(dest.base, asked, 0), INT_MAX);
    // Mirrored slices repeat, so only the plain part is compared. From plainFrom up to aroundAt
    // the buffer is a hole and must read as zeros.
    EXPECT_EQ(std::string(dest.base + plainFrom, aroundAt - plainFrom),
              std::string(aroundAt - plainFrom, '\0'));
    EXPECT_EQ(std::string(dest.base + aroundAt, 10 - 1), around.substr(0, 9));
    // The copied bytes end at INT_MAX - 1, so the byte the buffer holds at INT_MAX must not reach
    // the destination.
    EXPECT_EQ(dest.base[MAX_IO], '\x7f') << "byte past the clipped count was written";
    EXPECT_EQ(dest.base[MAX_IO + 1], '\x7f');
}

TEST(BigBuffer, OneWriteIsClippedToTheLargestInt) {
    // This one really allocates 2 GiB of chunks: there is no cheaper way to
    // see the copy stop at the clipping point. The source costs 1 MiB.
    const size_t asked = 3 * GiB;
    // Every MiB of the 3 GiB source shows the first one, so filling that MiB with the pattern
    // makes the whole source repeat it.
    MirroredRegion src(asked, asked);
    ASSERT_TRUE(src.ok);
    std::string slice = pattern(MirroredRegion::SLICE, 9);
    memcpy(src.base, slice.data(), slice.size());

    BigBuffer buf;
    // Clipped to INT_MAX, which also becomes the length.
    EXPECT_EQ(buf.write(src.base, asked, 0), INT_MAX);
    EXPECT_EQ(buf.len, MAX_IO);
    EXPECT_EQ(buf.chunks.size(), BigBuffer::chunksCount(MAX_IO));

    // Compared block by block: copying 2 GiB out again would double the cost.
    for (size_t i = 0; i < buf.chunks.size(); ++i) {
        // Chunk i must match the pattern from i * 4096 modulo 1 MiB. The last of the 524288 chunks
        // starts at 2^31 - 4096 and holds only 4095 bytes.
        const size_t at = i * CHUNK;
        const size_t n = std::min(CHUNK, MAX_IO - at);
        const char *block = buf.chunks[i].ptr(false);
        ASSERT_NE(block, nullptr) << "chunk " << i;
        ASSERT_EQ(memcmp(block, slice.data() + at % slice.size(), n), 0) << "chunk " << i;
    }
}

// -------------------------------------------------------------- loading

// CRC-32 as ZIP uses it, for archives made byte by byte.
uint32_t crc32Of(const std::string &data) {
    // Bit by bit over each byte, with an all-ones start and a final inversion. 0u - (crc & 1) is
    // all ones when the low bit is set, so the constant is XORed in only then.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

class Archive {
public:
    // On refusal z stays null with a failure recorded, and callers check z first. The destructor
    // discards, so the archive file is never rewritten.
    explicit Archive(const std::string &path) {
        int err = 0;
        z = zip_open(path.c_str(), ZIP_RDONLY, &err);
        EXPECT_NE(z, nullptr) << "libzip refuses " << path << ": error " << err;
    }
    ~Archive() {
        if (z != nullptr) {
            zip_discard(z);
        }
    }
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;

    // The uncompressed size libzip reports for the entry, which the loading constructor is given
    // as the length to load.
    zip_uint64_t size(zip_uint64_t index) {
        zip_stat_t st;
        EXPECT_EQ(zip_stat_index(z, index, 0, &st), 0) << zip_strerror(z);
        EXPECT_TRUE(st.valid & ZIP_STAT_SIZE);
        return st.size;
    }

    zip_t *z = nullptr;
};

// libzip's text for a code. The loader's exception message is compared with its start.
std::string libzipText(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

struct LoadCase {
    size_t size;
    bool deflated;
};

void PrintTo(const LoadCase &c, std::ostream *os) {
    *os << c.size << (c.deflated ? " bytes deflated" : " bytes stored");
}

class BigBufferLoad : public ::testing::TestWithParam<LoadCase> {};

// Every loaded chunk must own a block, unlike a hole, and the bytes must match what was stored.
TEST_P(BigBufferLoad, HoldsTheWholeEntry) {
    const LoadCase c = GetParam();
    TempDir tmp;
    std::string data = pattern(c.size, 5);
    ArchiveBuilder b;
    b.file("content", data);
    if (c.deflated) {
        b.deflate();
    }
    b.write(tmp.file("a.zip"));

    Archive a(tmp.file("a.zip"));
    ASSERT_NE(a.z, nullptr);
    BigBuffer buf(a.z, 0, a.size(0));
    EXPECT_EQ(buf.len, c.size);
    ASSERT_EQ(buf.chunks.size(), BigBuffer::chunksCount(c.size));
    for (size_t i = 0; i < buf.chunks.size(); ++i) {
        EXPECT_NE(buf.chunks[i].ptr(false), nullptr) << "loaded chunk " << i;
    }
    EXPECT_EQ(readAll(buf), data);
}

// 131072 is exactly 32 chunks, and 131073 is one byte into a second slice. 397313 is 97 chunks and
// a byte: three full slices, then two more chunks, the last holding one byte.
INSTANTIATE_TEST_SUITE_P(Sizes, BigBufferLoad,
                         ::testing::Values(LoadCase{0, false}, LoadCase{1, false},
                                           LoadCase{4095, false}, LoadCase{4096, false},
                                           LoadCase{4097, false}, LoadCase{12289, false},
                                           LoadCase{0, true}, LoadCase{4096, true},
                                           LoadCase{4097, true}, LoadCase{100000, true},
                                           // Around and across the loader's
                                           // slices of 32 chunks.
                                           LoadCase{131072, false}, LoadCase{131073, false},
                                           LoadCase{397313, false}, LoadCase{397313, true}),
                         [](const ::testing::TestParamInfo<LoadCase> &info) {
                             // Names like "4097_stored"; each size and method pair occurs once, so
                             // names stay unique.
                             return std::to_string(info.param.size) +
                                    (info.param.deflated ? "_deflated" : "_stored");
                         });

// An archive holding one entry "content" as libzip writes it, to be broken.
std::string archiveWith(const TempDir &tmp, const std::string &data, bool deflated) {
    ArchiveBuilder b;
    b.file("content", data);
    if (deflated) {
        b.deflate();
    }
    b.write(tmp.file("src.zip"));
    // The bytes as libzip wrote them, for the caller to damage before handing them to loadOutcome.
    return readFileBytes(tmp.file("src.zip"));
}

uint32_t getLe32(const std::string &s, size_t at) {
    uint32_t v = 0;
    // The highest byte is shifted in first, so the byte at at ends up lowest.
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(s[at + size_t(i)]);
    }
    return v;
}

void putLe32(std::string &s, size_t at, uint32_t v) { s.replace(at, 4, le32(v)); }

// Where the first entry's data starts: after the 30-byte local header, its
// name and its extra fields.
size_t dataStart(const std::string &zip) {
    // The 32-bit reads at 26 and 28 are masked to their low 16 bits, the name length and the extra
    // length.
    return 30 + (getLe32(zip, 26) & 0xFFFF) + (getLe32(zip, 28) & 0xFFFF);
}

// Sets the uncompressed size that both headers declare for the one entry.
void declareSize(std::string &zip, uint32_t size) {
    putLe32(zip, 22, size);  // local header
    // Found by its signature. The size field sits 24 bytes into that header.
    size_t central = zip.find(le32(0x02014b50));
    ASSERT_NE(central, std::string::npos);
    putLe32(zip, central + 24, size);
}

// Loads entry 0 of the archive bytes; returns the exception text, or
// "loaded" when the constructor accepted the entry.
std::string loadOutcome(const TempDir &tmp, const std::string &zipBytes) {
    writeFileBytes(tmp.file("broken.zip"), zipBytes);
    Archive a(tmp.file("broken.zip"));
    if (a.z == nullptr) {
        return "archive refused";
    }
    // The buffer lives only inside the try. A bad_alloc gets its own marker, so a test can tell
    // running out of memory from a refusal.
    try {
        BigBuffer buf(a.z, 0, a.size(0));
        return "loaded";
    } catch (const std::runtime_error &e) {
        return e.what();
    } catch (const std::bad_alloc &) {
        return "bad_alloc";
    }
}

TEST(BigBufferLoadFailure, EntryThatCannotBeOpened) {
    TempDir tmp;
    ArchiveBuilder().file("content", "abc").write(tmp.file("a.zip"));
    Archive a(tmp.file("a.zip"));
    ASSERT_NE(a.z, nullptr);
    try {
        // Index 1 does not exist in a one-entry archive. The exception text must equal libzip's
        // current error string for that archive.
        BigBuffer buf(a.z, 1, 3);
        ADD_FAILURE() << "an entry that does not exist was loaded";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), zip_strerror(a.z));
    }
}

TEST(BigBufferLoadFailure, DamagedDataIsRefused) {
    TempDir tmp;
    // Text compresses well, so the damage lies several chunks into the data
    // and filled chunks must be freed on the way out.
    std::string text;
    while (text.size() < 50000) {
        text += "line " + std::to_string(text.size()) + " of a file that deflates\n";
    }
    std::string plain = pattern(5000, 11);

    struct Case {
        const char *name;
        std::string zip;
        std::string expect;  // libzip's text for the fault, or empty for any refusal
    };
    std::vector<Case> cases;

    {
        std::string z = archiveWith(tmp, text, true);
        // The field at 18 serves as the compressed data's length, so the 16 garbled bytes sit at
        // its midpoint.
        size_t from = dataStart(z) + (getLe32(z, 18) / 2);
        for (size_t i = 0; i < 16; ++i) {
            z[from + i] = static_cast<char>(0xFF);
        }
        cases.push_back({"deflated stream garbled midway", z, ""});
    }
    {
        std::string z = archiveWith(tmp, text, true);
        // First byte of a deflate block: final block of the reserved type 3.
        z[dataStart(z)] = 0x07;
        cases.push_back({"deflated stream unreadable", z, libzipText(ZIP_ER_ZLIB)});
    }
    {
        std::string z = archiveWith(tmp, plain, false);
        // One flipped bit in the last byte: only the CRC can tell.
        z[dataStart(z) + plain.size() - 1] ^= 1;
        cases.push_back({"stored byte flipped", z, libzipText(ZIP_ER_CRC)});
    }
    {
        std::string z = archiveWith(tmp, text, true);
        // Flips one bit of the last compressed byte.
        z[dataStart(z) + getLe32(z, 18) - 1] ^= 0x40;
        cases.push_back({"deflated last byte flipped", z, ""});
    }
    {
        // The data runs on past the declared size: what would be served was
        // never checked against the CRC.
        std::string z = archiveWith(tmp, plain, false);
        // 5000 bytes declared as 4097: the load ends one byte into the second chunk, while the CRC
        // covers all 5000.
        declareSize(z, 4097);
        cases.push_back({"stored entry longer than declared", z, ""});
    }
    {
        std::string z = archiveWith(tmp, text, true);
        declareSize(z, 4096);
        cases.push_back({"deflated entry longer than declared", z, ""});
    }
    {
        std::string z = archiveWith(tmp, plain, false);
        // Declaring 6000 for 5000 stored bytes makes the data end 1000 bytes early.
        declareSize(z, 6000);
        cases.push_back({"stored entry shorter than declared", z, ""});
    }
    {
        std::string z = archiveWith(tmp, text, true);
        // One byte more than the stream inflates to.
        declareSize(z, uint32_t(text.size() + 1));
        cases.push_back({"deflated entry one byte short", z, ""});
    }
    // The loader reads large entries in slices of many chunks: faults in a
    // later slice, after whole slices were copied into chunks.
    std::string longText;
    while (longText.size() < 600000) {
        longText += "row " + std::to_string(longText.size()) + " of a longer file\n";
    }
    // 300000 bytes need 74 chunks, so the third slice of 32 is partial.
    const std::string longPlain = pattern(300000, 13);
    {
        std::string z = archiveWith(tmp, longText, true);
        // The garbling is three quarters of the way through the compressed data.
        size_t from = dataStart(z) + (getLe32(z, 18) / 4) * 3;
        for (size_t i = 0; i < 16; ++i) {
            z[from + i] = static_cast<char>(0xFF);
        }
        cases.push_back({"long deflated stream garbled late", z, ""});
    }
    {
        std::string z = archiveWith(tmp, longPlain, false);
        z[dataStart(z) + longPlain.size() - 1] ^= 1;
        cases.push_back({"long stored entry, last byte flipped", z, libzipText(ZIP_ER_CRC)});
    }
    {
        std::string z = archiveWith(tmp, longPlain, false);
        // 400000 declared needs 98 chunks, ending in the fourth slice, past the 300000 real bytes.
        declareSize(z, 400000);
        cases.push_back({"long stored entry ends in a later slice", z, ""});
    }
    {
        std::string z = archiveWith(tmp, longPlain, false);
        // 200000 declared is 49 chunks, ending inside the second slice while more data follows.
        declareSize(z, 200000);
        cases.push_back({"long stored entry longer than declared", z, ""});
    }

    for (const Case &c : cases) {
        std::string got = loadOutcome(tmp, c.zip);
        EXPECT_NE(got, "loaded") << c.name;
        EXPECT_NE(got, "archive refused") << c.name << ": the fixture must reach the loader";
        EXPECT_NE(got, "bad_alloc") << c.name;
        if (!c.expect.empty()) {
            // libzip may append the zlib detail to its own text.
            EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.name << ": " << got;
        }
    }
}

// One stored entry "content" whose central directory gives, in a ZIP64
// extra field, the uncompressed size `declared`; the data is `data`.
std::string zip64Archive(const std::string &data, uint64_t declared) {
    const std::string name = "content";
    // The CRC matches the data, so only the declared size can be wrong.
    const uint32_t crc = crc32Of(data);
    // Holds the declared uncompressed size, then the true compressed size. The 32-bit size fields
    // are set to 0xFFFFFFFF so readers take the sizes from here.
    const std::string zip64 = le16(0x0001) + le16(16) + le64(declared) + le64(data.size());
    std::string local = le32(0x04034b50) + le16(45) + le16(0) + le16(0) /* stored */ + le16(0) +
                        le16(0x21) + le32(crc) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF) +
                        le16(uint16_t(name.size())) + le16(uint16_t(zip64.size())) + name + zip64;
    std::string central = le32(0x02014b50) + le16(0x0300 | 45) + le16(45) + le16(0) + le16(0) +
                          le16(0) + le16(0x21) + le32(crc) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF) +
                          le16(uint16_t(name.size())) + le16(uint16_t(zip64.size())) + le16(0) +
                          le16(0) + le16(0) + le32(0100644u << 16) + le32(0) + name + zip64;
    // The central header follows the local header and the data. The end record names one entry,
    // the central header's size and this offset.
    const uint32_t cdOffset = uint32_t(local.size() + data.size());
    std::string end = le32(0x06054b50) + le16(0) + le16(0) + le16(1) + le16(1) +
                      le32(uint32_t(central.size())) + le32(cdOffset) + le16(0);
    return local + data + central + end;
}

TEST(BigBufferLoadFailure, DeclaredSizesNearTwoToTheSixtyFour) {
    TempDir tmp;
    const std::string data = pattern(10, 4);
    // Consistent archive first, so the refusals below are the size's doing.
    EXPECT_EQ(loadOutcome(tmp, zip64Archive(data, data.size())), "loaded");

    const uint64_t sizes[] = {
        0xFFFFFFFFFFFFF001ull,  // rounding up to whole chunks wraps to 0
        0xFFFFFFFFFFFFFFFFull,
        0x8000000000000000ull,  // no wrap, but chunk pointers alone would need 2^54 bytes
        uint64_t(1) << 40,
    };
    for (uint64_t declared : sizes) {
        // Any outcome but "loaded" passes, a bad_alloc included, as long as libzip opened the
        // archive and the loader was reached.
        std::string got = loadOutcome(tmp, zip64Archive(data, declared));
        EXPECT_NE(got, "loaded") << std::hex << declared;
        EXPECT_NE(got, "archive refused")
            << std::hex << declared << ": the fixture must reach the loader";
    }
}

}  // namespace

#include "tree/bigBuffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace {

// The most one read or write moves, so that the count fits the int result.
constexpr size_t MAX_TRANSFER = INT_MAX;
// How much the loader asks libzip for at once: 32 chunks, small enough to
// stay in the processor's cache between the read and the copy.
constexpr zip_uint64_t LOAD_SLICE = 32 * BigBuffer::chunkSize;

// Closes the open entry on every way out of the loading constructor.
class OpenEntry {
public:
    explicit OpenEntry(zip_file_t *f) : file(f) {}
    OpenEntry(const OpenEntry &) = delete;
    OpenEntry &operator=(const OpenEntry &) = delete;
    ~OpenEntry() {
        if (file != nullptr) {
            zip_fclose(file);
        }
    }

    zip_file_t *get() const { return file; }
    int close() {
        int res = zip_fclose(file);
        file = nullptr;
        return res;
    }

private:
    zip_file_t *file;
};

char *newBlock() { return static_cast<char *>(::operator new(BigBuffer::chunkSize)); }

void deleteBlock(char *block) noexcept { ::operator delete(block); }

// The blocks one write needs, taken before the write changes anything, so
// that running out of memory half-way leaves the buffer as it was. They are
// chained through their own first bytes: holding them costs no allocation
// of its own, and each is overwritten when a chunk adopts it. Blocks still
// held are freed with the list.
//
// First in, first out: successive chunks get blocks in the order malloc
// handed them out, mostly ascending addresses. In the opposite order,
// freeing a large file would free the heap's top block first, over and
// over, and malloc would give memory back to the kernel a little at a time.
class FreshBlocks {
public:
    FreshBlocks() = default;
    FreshBlocks(const FreshBlocks &) = delete;
    FreshBlocks &operator=(const FreshBlocks &) = delete;
    ~FreshBlocks() {
        while (!empty()) {
            deleteBlock(pop());
        }
    }

    // Throws std::bad_alloc.
    void take() {
        char *block = newBlock();
        char *none = nullptr;
        memcpy(block, &none, sizeof none);
        if (tail != nullptr) {
            memcpy(tail, &block, sizeof block);
        } else {
            head = block;
        }
        tail = block;
    }
    // REQUIRES: !empty().
    char *pop() noexcept {
        char *block = head;
        memcpy(&head, block, sizeof head);
        if (head == nullptr) {
            tail = nullptr;
        }
        return block;
    }
    bool empty() const { return head == nullptr; }

private:
    char *head = nullptr;
    char *tail = nullptr;
};

// The machine's physical memory in bytes; UINT64_MAX when the system does
// not tell. Asked once: it does not change while mounted, and a write must
// not pay a system call.
zip_uint64_t machineMemory() {
    static const zip_uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageSize <= 0) {
            return UINT64_MAX;
        }
        if (static_cast<zip_uint64_t>(pages) > UINT64_MAX / static_cast<zip_uint64_t>(pageSize)) {
            return UINT64_MAX;
        }
        return static_cast<zip_uint64_t>(pages) * static_cast<zip_uint64_t>(pageSize);
    }();
    return bytes;
}

// The memory that the kernel reports as available now (MemAvailable in
// /proc/meminfo): what can be allocated without swapping, counting the
// caches it would drop. UINT64_MAX when it does not tell. Read with plain
// system calls into the stack, so that weighing an allocation allocates
// nothing itself.
zip_uint64_t availableMemory() {
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return UINT64_MAX;
    }
    // MemAvailable is the third line; the first few hundred bytes hold it.
    char text[1024];
    size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text + have, sizeof(text) - 1 - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    close(fd);
    text[have] = '\0';
    static const char KEY[] = "\nMemAvailable:";
    const char *field = strstr(text, KEY);
    if (field == nullptr) {
        return UINT64_MAX;
    }
    const char *p = field + sizeof(KEY) - 1;
    while (*p == ' ') {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return UINT64_MAX;
    }
    zip_uint64_t kib = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (kib > (UINT64_MAX / 1024 - digit) / 10) {
            return UINT64_MAX;
        }
        kib = kib * 10 + digit;
    }
    return kib * 1024;
}

constexpr zip_uint64_t ENTRY_BYTES = sizeof(BigBuffer::ChunkWrapper);

}  // namespace

BigBuffer::ChunkWrapper::ChunkWrapper(ChunkWrapper &&other) noexcept : block(other.block) {
    other.block = nullptr;
}

BigBuffer::ChunkWrapper &BigBuffer::ChunkWrapper::operator=(ChunkWrapper &&other) noexcept {
    if (this != &other) {
        deleteBlock(block);
        block = other.block;
        other.block = nullptr;
    }
    return *this;
}

BigBuffer::ChunkWrapper::~ChunkWrapper() { deleteBlock(block); }

char *BigBuffer::ChunkWrapper::ptr(bool alloc) {
    if (alloc && block == nullptr) {
        block = newBlock();
    }
    return block;
}

size_t BigBuffer::ChunkWrapper::read(char *dest, unsigned int offset, size_t count) const {
    count = std::min(count, static_cast<size_t>(chunkSize - offset));
    if (block == nullptr) {
        memset(dest, 0, count);
    } else {
        memcpy(dest, block + offset, count);
    }
    return count;
}

size_t BigBuffer::ChunkWrapper::write(const char *src, unsigned int offset, size_t count) {
    count = std::min(count, static_cast<size_t>(chunkSize - offset));
    if (block == nullptr) {
        adopt(newBlock(), offset, count);
    }
    memcpy(block + offset, src, count);
    return count;
}

void BigBuffer::ChunkWrapper::adopt(char *fresh, unsigned int offset, size_t count) noexcept {
    assert(block == nullptr);
    // A fresh block must not show heap garbage where nothing is written. A
    // chunk that the write covers whole needs no zeroing at all.
    memset(fresh, 0, offset);
    memset(fresh + offset + count, 0, chunkSize - offset - count);
    block = fresh;
}

void BigBuffer::ChunkWrapper::clearTail(unsigned int offset) {
    if (block != nullptr && offset < chunkSize) {
        memset(block + offset, 0, chunkSize - offset);
    }
}

BigBuffer::BigBuffer() : len(0) {}

BigBuffer::BigBuffer(struct zip *z, zip_uint64_t index, zip_uint64_t length) : len(length) {
    OpenEntry entry(zip_fopen_index(z, index, 0));
    if (entry.get() == nullptr) {
        throw std::runtime_error(zip_strerror(z));
    }
    // The declared length comes from the archive and may be anything up to
    // 2^64 - 1, so chunks are added as the data arrives instead of being
    // reserved for the declared length up front: memory then follows the
    // bytes that really exist, and a lying length ends in "data length
    // differ" rather than in an allocation the size of the lie.
    //
    // libzip pays a seek and a read of the archive, or a round of the
    // decompressor, for every zip_fread, however small; one call per 4 KiB
    // chunk made that cost more than the data itself. Entries larger than a
    // chunk are therefore read in slices of many chunks and copied into them.
    zip_uint64_t remaining = length;
    std::unique_ptr<char[]> slice;
    size_t sliceSize = 0;
    if (remaining > chunkSize) {
        sliceSize = static_cast<size_t>(std::min<zip_uint64_t>(remaining, LOAD_SLICE));
        slice.reset(new char[sliceSize]);
    }
    while (remaining > 0) {
        if (slice == nullptr) {
            // One chunk or less: read in place.
            chunks.emplace_back();
            zip_uint64_t want = remaining;
            zip_int64_t got = zip_fread(entry.get(), chunks.back().ptr(true), want);
            if (got < 0) {
                std::string msg = zip_file_strerror(entry.get());
                entry.close();
                throw std::runtime_error(msg);
            }
            remaining -= static_cast<zip_uint64_t>(got);
            break;
        }
        zip_uint64_t want = std::min<zip_uint64_t>(remaining, sliceSize);
        zip_int64_t got = zip_fread(entry.get(), slice.get(), want);
        if (got < 0) {
            std::string msg = zip_file_strerror(entry.get());
            entry.close();
            throw std::runtime_error(msg);
        }
        for (zip_uint64_t done = 0; done < static_cast<zip_uint64_t>(got);) {
            size_t piece = static_cast<size_t>(
                std::min<zip_uint64_t>(static_cast<zip_uint64_t>(got) - done, chunkSize));
            chunks.emplace_back();
            memcpy(chunks.back().ptr(true), slice.get() + done, piece);
            done += piece;
        }
        remaining -= static_cast<zip_uint64_t>(got);
        // libzip fills the whole request unless the data ends or an error
        // follows.
        if (static_cast<zip_uint64_t>(got) < want) {
            break;
        }
    }
    // libzip checks the CRC (and that the data ends where the header says)
    // only when a read reaches the end of the data, which a read of exactly
    // the declared length never does. Ask for one byte more: an error is a
    // damaged entry; a byte means the data runs on past the declared length,
    // so what was read has never been checked against the CRC.
    char probe;
    zip_int64_t extra = zip_fread(entry.get(), &probe, 1);
    if (extra < 0) {
        std::string msg = zip_file_strerror(entry.get());
        entry.close();
        throw std::runtime_error(msg);
    }
    if (remaining > 0 || extra > 0) {
        entry.close();
        throw std::runtime_error("data length differ");
    }
    if (entry.close() != 0) {
        throw std::runtime_error(zip_strerror(z));
    }
    assert(chunks.size() == chunksCount(len));
    // Loaded contents hold a 4 KiB block for every 8-byte table entry, so
    // loading is never refused for its table; but the table counts towards
    // what the next growth of any buffer may take.
    tablesBytes += chunks.capacity() * ENTRY_BYTES;
}

BigBuffer::~BigBuffer() {
    assert(tablesBytes >= chunks.capacity() * ENTRY_BYTES);
    tablesBytes -= chunks.capacity() * ENTRY_BYTES;
}

int BigBuffer::read(char *buf, size_t size, size_t offset) const {
    if (offset > len) {
        return 0;
    }
    size = static_cast<size_t>(std::min<zip_uint64_t>(size, len - offset));
    size = std::min(size, MAX_TRANSFER);
    zip_uint64_t chunk = chunkNumber(offset);
    unsigned int pos = chunkOffset(offset);
    size_t done = 0;
    while (done < size) {
        done += chunks[chunk].read(buf + done, pos, size - done);
        ++chunk;
        pos = 0;
    }
    return static_cast<int>(size);
}

int BigBuffer::write(const char *buf, size_t size, size_t offset) {
    size = std::min(size, MAX_TRANSFER);
    const zip_uint64_t start = offset;
    zip_uint64_t newLen = len;
    zip_uint64_t capacity = chunks.capacity();
    if (start > len || size > len - start) {
        // Checked without adding, so an offset near 2^64 cannot wrap.
        const zip_uint64_t limit = maxLength();
        if (start > limit || size > limit - start) {
            return -EFBIG;
        }
        newLen = start + size;
        const int refusal = growthRefusal(newLen, capacity);
        if (refusal != 0) {
            return -refusal;
        }
    }

    // Every allocation first: a block for each chunk the write reaches that
    // has none, then the table. A failure in either throws with nothing
    // changed; the list frees the blocks it holds, and a vector that cannot
    // grow keeps its old storage.
    const zip_uint64_t first = chunkNumber(start);
    const zip_uint64_t stop = size == 0 ? first : chunksCount(start + size);
    FreshBlocks fresh;
    for (zip_uint64_t c = first; c < stop; ++c) {
        if (c >= chunks.size() || chunks[c].ptr(false) == nullptr) {
            fresh.take();
        }
    }
    reserveTable(capacity);

    // Nothing below can fail: the table has room for the new length.
    chunks.resize(static_cast<size_t>(chunksCount(newLen)));
    if (start > len && chunkOffset(len) != 0) {
        // The old tail beyond len may hold bytes from before a shrink; it
        // becomes part of the hole and must read as zeros.
        chunks[chunkNumber(len)].clearTail(chunkOffset(len));
    }
    len = newLen;
    zip_uint64_t chunk = first;
    unsigned int pos = chunkOffset(start);
    size_t done = 0;
    while (done < size) {
        ChunkWrapper &c = chunks[chunk];
        const size_t count = std::min(size - done, static_cast<size_t>(chunkSize - pos));
        if (c.block == nullptr) {
            c.adopt(fresh.pop(), pos, count);
        }
        memcpy(c.block + pos, buf + done, count);
        done += count;
        ++chunk;
        pos = 0;
    }
    assert(fresh.empty());
    assert(chunks.size() == chunksCount(len));
    return static_cast<int>(size);
}

int BigBuffer::truncate(size_t offset) {
    if (offset <= len) {
        // Destroying chunks frees their blocks and allocates nothing.
        chunks.resize(static_cast<size_t>(chunksCount(offset)));
        len = offset;
        giveBackTable();
        assert(chunks.size() == chunksCount(len));
        return 0;
    }
    zip_uint64_t capacity = 0;
    const int refusal = growthRefusal(offset, capacity);
    if (refusal != 0) {
        return refusal;
    }
    // Growing adds chunks without blocks, so the table is the only
    // allocation; a vector that cannot grow keeps its old storage.
    reserveTable(capacity);
    chunks.resize(static_cast<size_t>(chunksCount(offset)));
    if (chunkOffset(len) != 0) {
        chunks[chunkNumber(len)].clearTail(chunkOffset(len));
    }
    len = offset;
    assert(chunks.size() == chunksCount(len));
    return 0;
}

int BigBuffer::growthRefusal(zip_uint64_t newLen, zip_uint64_t &capacity) const {
    if (newLen > maxLength()) {
        return EFBIG;
    }
    const zip_uint64_t count = chunksCount(newLen);
    const zip_uint64_t held = chunks.capacity();
    // Growing inside the storage the table has takes no memory.
    if (count <= held) {
        capacity = held;
        return 0;
    }
    // Twice the storage, so that appends move the table only each time the
    // length doubles, but no more than the rules leave room for: the
    // doubled table may not fit where the length's own would.
    zip_uint64_t want = std::max(count, 2 * held);
    assert(tablesBytes >= held * ENTRY_BYTES);
    const zip_uint64_t others = tablesBytes - held * ENTRY_BYTES;
    const zip_uint64_t limit = tablesLimit();
    want = std::min(want, others < limit ? (limit - others) / ENTRY_BYTES : 0);
    if (want < count) {
        return ENOMEM;
    }
    // A small table is not worth a look at the kernel's figures, and up to
    // that size none is weighed.
    if (want * ENTRY_BYTES > checkedTableBytes) {
        const zip_uint64_t granted = std::max(availableBytes() / 2, checkedTableBytes);
        want = std::min(want, granted / ENTRY_BYTES);
        if (want < count) {
            return ENOMEM;
        }
    }
    capacity = want;
    return 0;
}

void BigBuffer::reserveTable(zip_uint64_t capacity) {
    const zip_uint64_t held = chunks.capacity();
    if (capacity <= held) {
        return;
    }
    // reserve() past max_size() raises std::length_error, which callers
    // would take for a programming error; a count that large is simply
    // more memory than there is.
    if (capacity > chunks.max_size()) {
        throw std::bad_alloc();
    }
    chunks.reserve(static_cast<size_t>(capacity));
    tablesBytes += (chunks.capacity() - held) * ENTRY_BYTES;
}

void BigBuffer::giveBackTable() noexcept {
    const zip_uint64_t held = chunks.capacity();
    const zip_uint64_t count = chunks.size();
    if (held == 0 || count > held / shrinkShare) {
        return;
    }
    // The smaller storage is new storage too, taken while the old still
    // lives: weighed as growth is, and done without when refused.
    const zip_uint64_t bytes = count * ENTRY_BYTES;
    if (bytes > checkedTableBytes && bytes > availableBytes() / 2) {
        return;
    }
    try {
        std::vector<ChunkWrapper> smaller;
        smaller.reserve(static_cast<size_t>(count));
        for (ChunkWrapper &c : chunks) {
            smaller.push_back(std::move(c));
        }
        chunks.swap(smaller);
    } catch (const std::bad_alloc &) {
        // Nothing moved yet: reserve is the only step that can fail.
        return;
    }
    tablesBytes -= (held - chunks.capacity()) * ENTRY_BYTES;
}

zip_uint64_t BigBuffer::tablesBytes = 0;
zip_uint64_t BigBuffer::memoryForTesting = 0;
zip_uint64_t BigBuffer::availableForTesting = 0;

zip_uint64_t BigBuffer::maxLength() {
    const zip_uint64_t tableChunks = tablesLimit() / ENTRY_BYTES;
    if (tableChunks > UINT64_MAX / chunkSize) {
        return UINT64_MAX;
    }
    return tableChunks * chunkSize;
}

zip_uint64_t BigBuffer::tablesLimit() {
    const zip_uint64_t memory = memoryForTesting != 0 ? memoryForTesting : machineMemory();
    if (memory == UINT64_MAX) {
        return UINT64_MAX;
    }
    return memory / tablesShare;
}

zip_uint64_t BigBuffer::availableBytes() {
    return availableForTesting != 0 ? availableForTesting : availableMemory();
}

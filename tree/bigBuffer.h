// A file's contents in memory: a vector of 4096-byte chunks, each allocated
// only when it is first written or loaded. Growing never moves contents, a
// hole costs no memory and reads as zeros, and shrinking frees whole chunks.
//
// Invariants between operations:
//  - chunks holds exactly chunksCount(len) chunks;
//  - a chunk without a block reads as 4096 zero bytes;
//  - the bytes of the last chunk at and beyond len are never read, and are
//    zeroed before the length grows over them.
//
// One read or write moves at most 2147483647 bytes so that the count fits
// the int result.
//
// A write or truncate either happens whole or changes nothing: every
// allocation it needs (chunk blocks, then the table) is taken before the
// first byte or the length changes, and given back when one fails.
//
// The table is the one allocation whose size the user chooses freely
// (truncate -s 10T asks for a 20 GiB table), and resizing it writes every
// entry, so with the kernel's overcommit a table too large is granted and
// the OOM killer then ends the program with every unsaved change. What a
// table holds is its storage (capacity), not its length: appends grow it
// ahead of the length, and tables are weighed by the storage they take.
// Growth is refused before anything is allocated:
//  - EFBIG when the length's table alone would take more than a quarter of
//    the machine's physical memory (maxLength): a length this machine can
//    never hold;
//  - ENOMEM when, after it, the tables of all buffers of the process
//    (tablesBytes) would take more than that same quarter: a length that
//    the other files leave no room for now;
//  - ENOMEM when new storage larger than checkedTableBytes would take more
//    than half of the memory that the kernel reports as available now
//    (MemAvailable), so that at least as much stays available as it took.
//    The old storage lives until the entries have moved, and is counted
//    in MemAvailable already.
// A table grows to twice its storage, so that appends cost amortised
// constant time, but never past what these rules leave; only a length
// whose table does not fit even exactly is refused. A file shrunk to a
// quarter of its table's storage or less gets a table of its own length,
// and the storage it gave back is room for others again.
// Only new table storage larger than checkedTableBytes reads
// /proc/meminfo, so ordinary writes cost what they did: a file that grows
// piece by piece needs new storage only each time its length doubles, so
// a file of n bytes pays it about log2(n / 512 MiB) times, and smaller
// files never.
//
// At unmount saveToZip hands the buffer to libzip as a callback source, so
// the contents reach the archive without a second copy (bigBufferSource.cc).
#ifndef ORVANE_TREE_BIGBUFFER_H_
#define ORVANE_TREE_BIGBUFFER_H_

#include <time.h>

#include <cstddef>
#include <vector>

#include <zip.h>

class BigBuffer {
public:
    static constexpr unsigned int chunkSize = 4096;

    // One chunk. It owns its block exclusively: moving hands the block over
    // and leaves the source empty, so growing the vector never copies bytes.
    // Blocks come from the global operator new, as every other allocation
    // of the model does, so that one replaced allocator sees them all.
    class ChunkWrapper {
    public:
        ChunkWrapper() noexcept = default;
        ChunkWrapper(ChunkWrapper &&other) noexcept;
        ChunkWrapper &operator=(ChunkWrapper &&other) noexcept;
        ChunkWrapper(const ChunkWrapper &) = delete;
        ChunkWrapper &operator=(const ChunkWrapper &) = delete;
        ~ChunkWrapper();

        // The block; allocated first (contents undefined) when alloc is set
        // and the chunk has none. Without alloc the result may be null.
        // Throws std::bad_alloc.
        char *ptr(bool alloc);

        // Copy up to chunkSize - offset bytes out of the chunk (zeros when it
        // has no block). Returns the count delivered.
        size_t read(char *dest, unsigned int offset, size_t count) const;

        // Copy up to chunkSize - offset bytes into the chunk; a fresh block
        // is zeroed outside the written range. Throws std::bad_alloc.
        size_t write(const char *src, unsigned int offset, size_t count);

        // Zero the block from offset to its end; nothing without a block.
        void clearTail(unsigned int offset);

    private:
        friend class BigBuffer;

        // Makes `fresh`, a block taken earlier (contents undefined), the
        // chunk's block, zeroed outside the `count` bytes from `offset` that
        // the caller writes next. REQUIRES: the chunk has no block;
        // offset + count <= chunkSize.
        void adopt(char *fresh, unsigned int offset, size_t count) noexcept;

        char *block = nullptr;
    };

    BigBuffer();
    // Loads the whole contents of entry `index`, declared `length` bytes long.
    // Throws std::runtime_error (read error, length or CRC mismatch) or
    // std::bad_alloc; nothing stays allocated on a throw.
    BigBuffer(struct zip *z, zip_uint64_t index, zip_uint64_t length);
    BigBuffer(const BigBuffer &) = delete;
    BigBuffer &operator=(const BigBuffer &) = delete;
    ~BigBuffer();

    // Returns the bytes copied: 0 at or past the end.
    int read(char *buf, size_t size, size_t offset) const;
    // Returns the bytes copied; never shrinks the length. -EFBIG when the
    // length would grow past maxLength(), -ENOMEM when its table does not
    // fit beside the others or in the memory available (see above); both
    // before anything is allocated. Throws std::bad_alloc. On every failure
    // length and bytes are as they were and nothing the write took stays
    // allocated.
    int write(const char *buf, size_t size, size_t offset);
    // Returns 0, or EFBIG or ENOMEM (positive, as DataNode::truncate
    // answers) as write refuses a length, before anything is allocated.
    // Throws std::bad_alloc, leaving the buffer as it was. Shrinking never
    // fails: when a smaller table cannot be had, the old storage stays.
    int truncate(size_t offset);

    // All tables together take at most 1/tablesShare of the machine's
    // physical memory, and so does any one of them.
    static constexpr unsigned int tablesShare = 4;
    // A file shrunk to 1/shrinkShare of its table's storage or less gets a
    // table of its own length. Less than a half, so that a file that goes
    // back and forth over the length where its table doubled does not move
    // the table each time.
    static constexpr unsigned int shrinkShare = 4;

    // The longest length whose chunk table (sizeof(ChunkWrapper) bytes a
    // chunk) takes at most a quarter of the machine's physical memory:
    //   (memory / tablesShare / sizeof(ChunkWrapper)) * chunkSize,
    // 128 GiB of contents for every GiB of memory. No limit when the system
    // does not tell its memory size. Shrinking, and writing inside the
    // length, are never refused.
    static zip_uint64_t maxLength();

    // New table storage of more than this many bytes (131072 chunks,
    // 512 MiB of contents) is first weighed against the memory available.
    static constexpr zip_uint64_t checkedTableBytes = zip_uint64_t(1) << 20;

    // The context of one source made by saveToZip. libzip owns it together
    // with the source, and the callback deletes it on the free command.
    struct SourceState {
        // Bytes served since the last open command.
        zip_uint64_t pos;
        // Not owned: the buffer outlives the source, since the nodes are
        // freed only after the archive has been closed.
        const BigBuffer *buffer;
        // Answered to the stat command; only whole seconds reach the archive.
        time_t mtime;
    };

    // Adds (newEntry) or replaces entry `index` of the archive with a source
    // that serves this buffer's contents, with modification time mtime.
    // libzip reads the buffer only while it writes the archive, in
    // zip_close, so the buffer must outlive the close; no change between
    // this call and the close reaches the archive. A new entry's index is
    // stored in `index`. Returns 0, or -ENOMEM when libzip refuses the
    // source or the entry (then `index` is unchanged and nothing stays
    // allocated). Throws std::bad_alloc when the source's state cannot be
    // allocated. REQUIRES: index >= 0 unless newEntry.
    int saveToZip(time_t mtime, struct zip *z, const char *fname, bool newEntry,
                  zip_int64_t &index);

    // libzip's callback for the source made by saveToZip; userdata is a
    // SourceState allocated with new. Answers open, read, close, stat, error,
    // free and supports, and -1 to every other command, so the source is
    // neither seekable nor writable. The state is deleted on the free
    // command, exactly once.
    static zip_int64_t zipUserFunctionCallback(void *userdata, void *data, zip_uint64_t len,
                                               zip_source_cmd_t cmd) noexcept;

    static zip_uint64_t chunkNumber(zip_uint64_t offset) { return offset / chunkSize; }
    static unsigned int chunkOffset(zip_uint64_t offset) {
        return static_cast<unsigned int>(offset % chunkSize);
    }
    // Exact for every 64-bit length, including those near 2^64.
    static zip_uint64_t chunksCount(zip_uint64_t length) {
        return length / chunkSize + (length % chunkSize != 0 ? 1 : 0);
    }

    std::vector<ChunkWrapper> chunks;
    // Read directly by the data node and the save source.
    zip_uint64_t len;

private:
    // Lets tests pretend the machine is small; no production code uses it.
    friend class BigBufferTestAccess;

    // 0, or EFBIG or ENOMEM (positive) when the length may not grow to
    // newLen. On 0, `capacity` is the table storage (in entries) to reserve
    // for it: the present one when it holds newLen, else at least newLen's
    // chunks; it is left alone on a refusal. REQUIRES: newLen > len.
    int growthRefusal(zip_uint64_t newLen, zip_uint64_t &capacity) const;
    // Gives the table storage for `capacity` entries and counts it in
    // tablesBytes; nothing when it has that much. Throws std::bad_alloc,
    // leaving the table as it was.
    void reserveTable(zip_uint64_t capacity);
    // After a shrink: moves the table into storage of its own length when
    // the length fell to 1/shrinkShare of the storage or less, and that
    // storage is granted (weighed as growth is against the memory
    // available); else keeps the storage it has.
    void giveBackTable() noexcept;

    // The most that all tables together may take, in bytes (see
    // tablesShare); UINT64_MAX when the system does not tell its memory.
    static zip_uint64_t tablesLimit();
    // MemAvailable, or what a test pretends.
    static zip_uint64_t availableBytes();

    // The table storage, in bytes, that all BigBuffers of this process hold
    // together: each adds its table's capacity when it has one and takes it
    // out when it shrinks or dies. Process-wide, not per mount: the host
    // runs one mount a process, so there it is the mount's. Not
    // synchronised: the library runs single-threaded.
    static zip_uint64_t tablesBytes;

    // The memory size maxLength() uses in place of the machine's, and the
    // available memory used in place of the kernel's report; 0: the
    // machine's own. Set only through BigBufferTestAccess.
    static zip_uint64_t memoryForTesting;
    static zip_uint64_t availableForTesting;
};

#endif  // ORVANE_TREE_BIGBUFFER_H_

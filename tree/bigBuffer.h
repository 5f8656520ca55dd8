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
    // Never shrinks the length. Throws std::bad_alloc.
    int write(const char *buf, size_t size, size_t offset);
    // Throws std::bad_alloc.
    void truncate(size_t offset);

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
};

#endif  // ORVANE_TREE_BIGBUFFER_H_

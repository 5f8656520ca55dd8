#include "tree/archiveSource.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "tree/archiveFile.h"

namespace {

// Large enough to hold the local headers of many small entries at once,
// small enough to cost nothing beside the tree.
constexpr zip_uint64_t READ_BUFFER_SIZE = 64 * 1024;
// libzip writes entries in pieces of a few KiB and headers of a few bytes.
constexpr zip_uint64_t WRITE_BUFFER_SIZE = 256 * 1024;
// The most one system call is asked to move.
constexpr zip_uint64_t MAX_IO = 1 << 30;
// How much of the new archive may wait in the page cache before its
// writeback is started: the fsync at the commit then finds most of it on
// its way to the disk already, while libzip went on writing, instead of
// starting it all at the end.
constexpr zip_uint64_t WRITEBACK_STEP = 8 << 20;

// pread until the count or the end of the file: the number of bytes read,
// or -1 with errno.
zip_int64_t readAt(int fd, char *out, zip_uint64_t len, zip_uint64_t offset) {
    len = std::min(len, MAX_IO);
    zip_uint64_t done = 0;
    while (done < len) {
        const ssize_t n = pread(fd, out + done, static_cast<size_t>(len - done),
                                static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<zip_uint64_t>(n);
    }
    return static_cast<zip_int64_t>(done);
}

// pwrite all of it; false with errno.
bool writeAt(int fd, const char *in, zip_uint64_t len, zip_uint64_t offset) {
    while (len > 0) {
        const ssize_t n =
            pwrite(fd, in, static_cast<size_t>(std::min(len, MAX_IO)), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            // Nothing taken and no reason given: asking again would loop
            // for ever.
            errno = EIO;
            return false;
        }
        in += n;
        len -= static_cast<zip_uint64_t>(n);
        offset += static_cast<zip_uint64_t>(n);
    }
    return true;
}

}  // namespace

zip_source_t *ArchiveSource::create(ArchiveFile &file, bool writable, zip_error_t *error) {
    ArchiveSource *state = new (std::nothrow) ArchiveSource(file, writable);
    if (state == nullptr) {
        zip_error_set(error, ZIP_ER_MEMORY, 0);
        return nullptr;
    }
    zip_source_t *source = zip_source_function_create(callback, state, error);
    if (source == nullptr) {
        delete state;
    }
    return source;
}

ArchiveSource::ArchiveSource(ArchiveFile &file, bool writable) : file_(file), writable_(writable) {
    zip_error_init(&error_);
}

ArchiveSource::~ArchiveSource() { zip_error_fini(&error_); }

zip_int64_t ArchiveSource::callback(void *state, void *data, zip_uint64_t len,
                                    zip_source_cmd_t cmd) noexcept {
    ArchiveSource *self = static_cast<ArchiveSource *>(state);
    switch (cmd) {
    case ZIP_SOURCE_SUPPORTS: {
        // Seekable only as a regular file; libzip refuses anything else
        // ("Operation not supported"), as it refuses it by name.
        struct stat st;
        if (fstat(self->file_.descriptor(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return ZIP_SOURCE_SUPPORTS_READABLE;
        }
        zip_int64_t supports =
            ZIP_SOURCE_SUPPORTS_SEEKABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
        if (self->writable_) {
            // Cloning: libzip then asks for the bytes before the first
            // entry it changes to be kept as they are, instead of writing
            // every entry anew: what precedes the first entry (the stub of
            // a self-extracting archive) survives the save, and unchanged
            // entries cost a copy in the kernel, or none where the file
            // system shares blocks.
            supports |= ZIP_SOURCE_SUPPORTS_WRITABLE |
                        ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_BEGIN_WRITE_CLONING);
        }
        return supports;
    }
    case ZIP_SOURCE_ACCEPT_EMPTY:
        return self->writable_ ? 1 : 0;
    case ZIP_SOURCE_OPEN:
        return self->open();
    case ZIP_SOURCE_READ:
        return self->read(data, len);
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_SEEK:
        return self->seek(data, len);
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->offset_);
    case ZIP_SOURCE_STAT:
        return self->stat(data, len);
    case ZIP_SOURCE_BEGIN_WRITE:
        return self->beginWrite();
    case ZIP_SOURCE_BEGIN_WRITE_CLONING:
        return self->beginWriteCloning(len);
    case ZIP_SOURCE_WRITE:
        return self->write(data, len);
    case ZIP_SOURCE_SEEK_WRITE:
        return self->seekWrite(data, len);
    case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(self->writeOffset_);
    case ZIP_SOURCE_COMMIT_WRITE:
        return self->commitWrite();
    case ZIP_SOURCE_ROLLBACK_WRITE:
        return self->rollbackWrite();
    case ZIP_SOURCE_REMOVE:
        return self->remove();
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
    case ZIP_SOURCE_FREE:
        delete self;
        return 0;
    default:
        return self->fail(ZIP_ER_OPNOTSUPP, 0);
    }
}

zip_int64_t ArchiveSource::fail(int zipError, int systemError) {
    zip_error_set(&error_, zipError, systemError);
    return -1;
}

zip_int64_t ArchiveSource::open() {
    struct stat st;
    if (fstat(file_.descriptor(), &st) != 0) {
        return fail(ZIP_ER_OPEN, errno);
    }
    size_ = static_cast<zip_uint64_t>(st.st_size);
    offset_ = 0;
    // What was read before may have changed since.
    readLength_ = 0;
    return 0;
}

zip_int64_t ArchiveSource::read(void *data, zip_uint64_t len) {
    char *out = static_cast<char *>(data);
    if (offset_ < readStart_ || offset_ >= readStart_ + readLength_) {
        if (len >= READ_BUFFER_SIZE) {
            const zip_int64_t n = readAt(file_.descriptor(), out, len, offset_);
            if (n < 0) {
                return fail(ZIP_ER_READ, errno);
            }
            offset_ += static_cast<zip_uint64_t>(n);
            return n;
        }
        if (!readBuffer_) {
            readBuffer_.reset(new (std::nothrow) char[READ_BUFFER_SIZE]);
            if (!readBuffer_) {
                return fail(ZIP_ER_MEMORY, 0);
            }
        }
        const zip_int64_t n =
            readAt(file_.descriptor(), readBuffer_.get(), READ_BUFFER_SIZE, offset_);
        if (n < 0) {
            readLength_ = 0;
            return fail(ZIP_ER_READ, errno);
        }
        readStart_ = offset_;
        readLength_ = static_cast<zip_uint64_t>(n);
        if (n == 0) {
            return 0;
        }
    }
    const zip_uint64_t n = std::min(len, readStart_ + readLength_ - offset_);
    memcpy(out, readBuffer_.get() + (offset_ - readStart_), static_cast<size_t>(n));
    offset_ += n;
    return static_cast<zip_int64_t>(n);
}

zip_int64_t ArchiveSource::seek(void *data, zip_uint64_t len) {
    const zip_int64_t to = zip_source_seek_compute_offset(offset_, size_, data, len, &error_);
    if (to < 0) {
        return -1;
    }
    offset_ = static_cast<zip_uint64_t>(to);
    return 0;
}

zip_int64_t ArchiveSource::stat(void *data, zip_uint64_t len) {
    if (len < sizeof(zip_stat_t)) {
        return fail(ZIP_ER_INVAL, 0);
    }
    struct stat st;
    if (fstat(file_.descriptor(), &st) != 0) {
        return fail(ZIP_ER_READ, errno);
    }
    zip_stat_t *out = static_cast<zip_stat_t *>(data);
    zip_stat_init(out);
    out->mtime = st.st_mtime;
    out->valid = ZIP_STAT_MTIME;
    if (S_ISREG(st.st_mode)) {
        size_ = static_cast<zip_uint64_t>(st.st_size);
        out->size = size_;
        out->valid |= ZIP_STAT_SIZE;
    }
    return sizeof(zip_stat_t);
}

zip_int64_t ArchiveSource::beginWrite() {
    writeBuffer_.reset(new (std::nothrow) char[WRITE_BUFFER_SIZE]);
    if (!writeBuffer_) {
        return fail(ZIP_ER_MEMORY, 0);
    }
    const int err = file_.beginReplacement();
    if (err != 0) {
        writeBuffer_.reset();
        return fail(ZIP_ER_TMPOPEN, err);
    }
    writeOffset_ = 0;
    writeStart_ = 0;
    writeLength_ = 0;
    writeEnd_ = 0;
    writebackStart_ = 0;
    return 0;
}

zip_int64_t ArchiveSource::beginWriteCloning(zip_uint64_t keep) {
    const zip_int64_t begun = beginWrite();
    if (begun < 0) {
        return begun;
    }
    if (!copyFront(keep)) {
        const int err = errno;
        rollbackWrite();
        // libzip then writes the whole archive after all.
        return fail(ZIP_ER_WRITE, err);
    }
    writeOffset_ = keep;
    writeStart_ = keep;
    writeEnd_ = keep;
    startWriteback();
    return 0;
}

bool ArchiveSource::copyFront(zip_uint64_t len) {
    const int in = file_.descriptor();
    const int out = file_.replacementDescriptor();
    off64_t inOffset = 0;
    off64_t outOffset = 0;
    bool inKernel = true;
    while (static_cast<zip_uint64_t>(inOffset) < len) {
        const zip_uint64_t left = len - static_cast<zip_uint64_t>(inOffset);
        if (inKernel) {
            const ssize_t n = copy_file_range(in, &inOffset, out, &outOffset,
                                              static_cast<size_t>(std::min(left, MAX_IO)), 0);
            if (n > 0) {
                continue;
            }
            if (n == 0) {
                // The held file is shorter than libzip read it.
                errno = EIO;
                return false;
            }
            if (errno == EINTR) {
                continue;
            }
            // Not between these files, on this kernel or file system: the
            // rest goes through the write buffer.
            if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP) {
                return false;
            }
            inKernel = false;
        }
        const zip_int64_t n = readAt(in, writeBuffer_.get(), std::min(left, WRITE_BUFFER_SIZE),
                                     static_cast<zip_uint64_t>(inOffset));
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        if (!writeAt(out, writeBuffer_.get(), static_cast<zip_uint64_t>(n),
                     static_cast<zip_uint64_t>(outOffset))) {
            return false;
        }
        inOffset += n;
        outOffset += n;
    }
    return true;
}

bool ArchiveSource::flush() {
    if (writeLength_ > 0) {
        if (!writeAt(file_.replacementDescriptor(), writeBuffer_.get(), writeLength_,
                     writeStart_)) {
            return false;
        }
        writeEnd_ = std::max(writeEnd_, writeStart_ + writeLength_);
        startWriteback();
    }
    writeStart_ = writeOffset_;
    writeLength_ = 0;
    return true;
}

void ArchiveSource::startWriteback() {
    if (writeEnd_ < writebackStart_ + WRITEBACK_STEP) {
        return;
    }
    // Only starts the writing: it waits for no disk, and whatever fails
    // shows at the fsync.
    (void)sync_file_range(file_.replacementDescriptor(), static_cast<off64_t>(writebackStart_),
                          static_cast<off64_t>(writeEnd_ - writebackStart_), SYNC_FILE_RANGE_WRITE);
    writebackStart_ = writeEnd_;
}

zip_int64_t ArchiveSource::write(const void *data, zip_uint64_t len) {
    const char *in = static_cast<const char *>(data);
    zip_uint64_t left = len;
    while (left > 0) {
        // Within the gathered bytes or right after them, with room left:
        // gathered too. Headers rewritten after their data land here.
        if (writeOffset_ >= writeStart_ && writeOffset_ <= writeStart_ + writeLength_ &&
            writeOffset_ - writeStart_ < WRITE_BUFFER_SIZE) {
            const zip_uint64_t at = writeOffset_ - writeStart_;
            const zip_uint64_t n = std::min(left, WRITE_BUFFER_SIZE - at);
            memcpy(writeBuffer_.get() + at, in, static_cast<size_t>(n));
            writeLength_ = std::max(writeLength_, at + n);
            writeOffset_ += n;
            in += n;
            left -= n;
            continue;
        }
        if (!flush()) {
            return fail(ZIP_ER_WRITE, errno);
        }
        if (left >= WRITE_BUFFER_SIZE) {
            if (!writeAt(file_.replacementDescriptor(), in, left, writeOffset_)) {
                return fail(ZIP_ER_WRITE, errno);
            }
            writeOffset_ += left;
            writeEnd_ = std::max(writeEnd_, writeOffset_);
            writeStart_ = writeOffset_;
            left = 0;
            startWriteback();
        }
    }
    return static_cast<zip_int64_t>(len);
}

zip_int64_t ArchiveSource::seekWrite(void *data, zip_uint64_t len) {
    const zip_source_args_seek_t *args =
        ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error_);
    if (args == nullptr) {
        return -1;
    }
    zip_uint64_t base = 0;
    switch (args->whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = writeOffset_;
        break;
    case SEEK_END:
        base = std::max(writeEnd_, writeStart_ + writeLength_);
        break;
    default:
        return fail(ZIP_ER_INVAL, 0);
    }
    const zip_int64_t offset = args->offset;
    if (offset < 0 ? static_cast<zip_uint64_t>(-(offset + 1)) >= base
                   : static_cast<zip_uint64_t>(offset) > INT64_MAX - base) {
        return fail(ZIP_ER_INVAL, 0);
    }
    writeOffset_ = offset < 0 ? base - static_cast<zip_uint64_t>(-(offset + 1)) - 1
                              : base + static_cast<zip_uint64_t>(offset);
    return 0;
}

zip_int64_t ArchiveSource::commitWrite() {
    if (!flush()) {
        return fail(ZIP_ER_WRITE, errno);
    }
    writeBuffer_.reset();
    // On disk before it takes the archive's name: once it has, the old
    // archive is gone.
    int err = file_.syncReplacement();
    if (err != 0) {
        return fail(ZIP_ER_WRITE, err);
    }
    err = file_.commitReplacement();
    if (err != 0) {
        return fail(ZIP_ER_RENAME, err);
    }
    return 0;
}

zip_int64_t ArchiveSource::rollbackWrite() {
    file_.discardReplacement();
    writeBuffer_.reset();
    writeLength_ = 0;
    return 0;
}

zip_int64_t ArchiveSource::remove() {
    const int err = file_.removeArchive();
    if (err != 0) {
        return fail(ZIP_ER_REMOVE, err);
    }
    return 0;
}

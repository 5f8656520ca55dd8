// The buffer as a libzip callback source: at unmount libzip pulls a changed
// file's contents straight from its chunks while it writes the archive, so
// the contents are never copied into a second buffer.
#include "tree/bigBuffer.h"

#include <assert.h>
#include <errno.h>

#include <algorithm>
#include <cstdint>

namespace {

// The pair answered to the error command. None of the supported commands
// fails, so the answer is the same whenever libzip asks.
constexpr int SOURCE_ERROR_ZIP = ZIP_ER_OPNOTSUPP;
constexpr int SOURCE_ERROR_SYSTEM = EINVAL;

}  // namespace

int BigBuffer::saveToZip(time_t mtime, struct zip *z, const char *fname, bool newEntry,
                         zip_int64_t &index) {
    SourceState *state = new SourceState{0, this, mtime};
    zip_source_t *source = zip_source_function(z, zipUserFunctionCallback, state);
    if (source == NULL) {
        delete state;
        return -ENOMEM;
    }
    // Once the entry has accepted the source, the source (and the state with
    // it) belongs to libzip, which frees it at the latest when the archive
    // is closed or discarded.
    if (newEntry) {
        zip_int64_t added = zip_file_add(z, fname, source, 0);
        if (added >= 0) {
            index = added;
            return 0;
        }
    } else {
        assert(index >= 0);
        if (zip_file_replace(z, static_cast<zip_uint64_t>(index), source, 0) == 0) {
            return 0;
        }
    }
    // Refused: the source is still ours. Freeing it sends the free command,
    // which deletes the state, so the state is released exactly once.
    zip_source_free(source);
    return -ENOMEM;
}

zip_int64_t BigBuffer::zipUserFunctionCallback(void *userdata, void *data, zip_uint64_t len,
                                               zip_source_cmd_t cmd) noexcept {
    SourceState *state = static_cast<SourceState *>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        // libzip may read the contents more than once; each open starts over.
        state->pos = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // BigBuffer::read clips the count to what is left and to INT_MAX, and
        // answers 0 at the end, which libzip takes as the end of the data.
        const size_t want = static_cast<size_t>(std::min<zip_uint64_t>(len, SIZE_MAX));
        const int n =
            state->buffer->read(static_cast<char *>(data), want, static_cast<size_t>(state->pos));
        state->pos += static_cast<zip_uint64_t>(n);
        return n;
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) {
            return -1;
        }
        zip_stat_t *st = static_cast<zip_stat_t *>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        st->size = state->buffer->len;
        st->mtime = state->mtime;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: {
        if (len < 2 * sizeof(int)) {
            return -1;
        }
        int *codes = static_cast<int *>(data);
        codes[0] = SOURCE_ERROR_ZIP;
        codes[1] = SOURCE_ERROR_SYSTEM;
        return 2 * sizeof(int);
    }
    case ZIP_SOURCE_FREE:
        delete state;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // Neither seekable nor writable: libzip reads the contents from the
        // start after each open.
        return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
        return -1;
    }
}

#include "tools/fill/zeroContent.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Every command this source refuses is one it does not offer.
const int SOURCE_ERROR[2] = {ZIP_ER_OPNOTSUPP, EINVAL};

}  // namespace

zip_int64_t zeroContentCallback(void *state, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
    ZeroContent *content = static_cast<ZeroContent *>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        content->position = 0;
        return 0;

    case ZIP_SOURCE_READ: {
        const zip_uint64_t left = content->size - content->position;
        const zip_uint64_t count = len < left ? len : left;
        memset(data, 0, count);
        content->position += count;
        // libzip reads through a buffer of a few kilobytes, so count fits.
        return static_cast<zip_int64_t>(count);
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
        st->size = content->size;
        st->mtime = time(nullptr);
        return sizeof(zip_stat_t);
    }

    case ZIP_SOURCE_ERROR:
        if (len < sizeof SOURCE_ERROR) {
            return -1;
        }
        memcpy(data, SOURCE_ERROR, sizeof SOURCE_ERROR);
        return sizeof SOURCE_ERROR;

    case ZIP_SOURCE_FREE:
        // The context is the caller's; nothing was allocated here.
        return 0;

    case ZIP_SOURCE_SUPPORTS:
        // Open to free: readable, without seeking.
        return ZIP_SOURCE_SUPPORTS_READABLE;

    default:
        return -1;
    }
}

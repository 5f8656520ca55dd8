// libzip is asked rather than copied, so that a comment accepted here is
// never one that libzip refuses at unmount.
#include "fsops/commentRule.h"

#include <cerrno>

#include <zip.h>

#include "tree/scratchArchive.h"

namespace {

// Asks libzip whether it would store value as an archive comment, on a
// scratch archive in memory: the rule stays libzip's own (whatever version
// is linked), and the mounted archive is never touched.
int askArchiveComment(const char *value, zip_uint16_t length) {
    zip_t *scratch = openScratchArchive();
    if (scratch == nullptr) {
        return -ENOMEM;
    }
    int res = 0;
    if (zip_set_archive_comment(scratch, value, length) != 0) {
        res = zip_error_code_zip(zip_get_error(scratch)) == ZIP_ER_MEMORY ? -ENOMEM : -EINVAL;
    }
    // Frees the source with the archive and writes nothing.
    zip_discard(scratch);
    return res;
}

}  // namespace

int checkNewComment(const char *value, size_t size, bool archiveComment) {
    if (value == nullptr || size == 0) {
        return 0;
    }
    if (value[0] == '\0') {
        return -EINVAL;
    }
    if (archiveComment) {
        return askArchiveComment(value, static_cast<zip_uint16_t>(size));
    }
    return 0;
}

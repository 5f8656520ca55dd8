/*
 * Reads one entry of an archive whole through libzip, opening the archive read-only and discarding
 * the handle on every path after it opens.
 */
#include "tests/support/archiveEntries.h"

#include <zip.h>

bool readEntry(const std::string &archive, const std::string &name, std::string &out) {
    out.clear();
    int err = 0;
    zip_t *za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (za == nullptr) {
        return false;
    }
    zip_file_t *f = zip_fopen(za, name.c_str(), 0);
    bool ok = f != nullptr;
    if (ok) {
        char buf[65536];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof(buf))) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
        // zip_fread returns 0 at the end of the entry and a negative number on error, so only a
        // clean end counts.
        ok = n == 0;
        ok = zip_fclose(f) == 0 && ok;
    }
    zip_discard(za);
    return ok;
}

#include "tools/fill/fillArchive.h"

#include <cstdlib>

#include "tools/fill/zeroContent.h"

namespace {

const char ENTRY_NAME[] = "content";

}  // namespace

bool parseFillSize(const char *text, zip_uint64_t &size) {
    const long long value = strtoll(text, nullptr, 10);
    if (value < 0) {
        return false;
    }
    size = static_cast<zip_uint64_t>(value);
    return true;
}

int fillArchive(const char *path, zip_uint64_t size, FILE *out, FILE *err) {
    fprintf(out, "creating %s of size %llx bytes\n", path, static_cast<unsigned long long>(size));

    int openError = 0;
    zip_t *za = zip_open(path, ZIP_CREATE | ZIP_TRUNCATE, &openError);
    if (za == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        fprintf(err, "cannot open %s: %s\n", path, zip_error_strerror(&error));
        zip_error_fini(&error);
        return 1;
    }

    // libzip reads the context until the archive is closed or discarded,
    // both of which happen before this frame ends.
    ZeroContent content{0, size};
    zip_source_t *source = zip_source_function(za, zeroContentCallback, &content);
    if (source == nullptr) {
        fprintf(err, "cannot make the source of %s: %s\n", ENTRY_NAME, zip_strerror(za));
        zip_discard(za);
        return 1;
    }
    if (zip_file_add(za, ENTRY_NAME, source, 0) < 0) {
        // Not added, so the source is still ours.
        fprintf(err, "cannot add %s: %s\n", ENTRY_NAME, zip_strerror(za));
        zip_source_free(source);
        zip_discard(za);
        return 1;
    }
    // The archive owns the source now; the data are pulled during the close.
    if (zip_close(za) != 0) {
        fprintf(err, "cannot write %s: %s\n", path, zip_strerror(za));
        zip_discard(za);
        return 1;
    }
    return 0;
}

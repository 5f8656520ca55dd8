#include "tree/scratchArchive.h"

zip_t *openScratchArchive() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(nullptr, 0, 0, &error);
    // Truncated: libzip reads nothing and starts an empty archive.
    zip_t *scratch =
        source != nullptr ? zip_open_from_source(source, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (scratch == nullptr) {
        // The source is still the caller's when the open failed.
        zip_source_free(source);
    }
    return scratch;
}

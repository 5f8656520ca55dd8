/*
 * Keeps the refusal state that the two __wrap_ functions check before they hand a call to the
 * __real_ libzip function. A refusal sets ZIP_ER_MEMORY on the archive's error, adds one to the
 * count and returns -1. stopRefusing clears all of this state at once.
 */
#include "tests/fsops/libzipRefusals.h"

#include <set>

// The linker sends the program's calls here (--wrap), and the __real_ names
// to libzip.
extern "C" {
int __real_zip_file_rename(zip_t *za, zip_uint64_t index, const char *name, zip_flags_t flags);
int __real_zip_delete(zip_t *za, zip_uint64_t index);
int __wrap_zip_file_rename(zip_t *za, zip_uint64_t index, const char *name, zip_flags_t flags);
int __wrap_zip_delete(zip_t *za, zip_uint64_t index);
}

namespace {

// Only one archive at a time: calling refuseRenamesTo for another archive moves every name already
// collected to it, because the set is kept.
zip_t *renamesIn = nullptr;
std::set<std::string> refusedNames;
zip_t *deletesIn = nullptr;
int refused = 0;

int refuse(zip_t *za) {
    zip_error_set(zip_get_error(za), ZIP_ER_MEMORY, 0);
    ++refused;
    return -1;
}

}  // namespace

void refuseRenamesTo(zip_t *za, const std::string &name) {
    renamesIn = za;
    refusedNames.insert(name);
}

void refuseDeletes(zip_t *za) { deletesIn = za; }

void stopRefusing() {
    renamesIn = nullptr;
    refusedNames.clear();
    deletesIn = nullptr;
    refused = 0;
}

int refusedCalls() { return refused; }

int __wrap_zip_file_rename(zip_t *za, zip_uint64_t index, const char *name, zip_flags_t flags) {
    // A null name is never compared; it goes straight through to libzip.
    if (za != nullptr && za == renamesIn && name != nullptr && refusedNames.count(name) != 0) {
        return refuse(za);
    }
    return __real_zip_file_rename(za, index, name, flags);
}

int __wrap_zip_delete(zip_t *za, zip_uint64_t index) {
    if (za != nullptr && za == deletesIn) {
        return refuse(za);
    }
    return __real_zip_delete(za, index);
}

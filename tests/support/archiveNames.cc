/*
 * Collects the names of an archive's entries into a sorted set, either from an open libzip handle
 * or from a file that is opened read-only and then discarded unwritten.
 */
#include "tests/support/archiveNames.h"

#include <gtest/gtest.h>

std::set<std::string> entryNames(struct zip *zip) {
    std::set<std::string> names;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        // A null name is skipped, so the set can hold fewer names than zip_get_num_entries counts.
        if (name != nullptr) {
            names.insert(name);
        }
    }
    return names;
}

std::set<std::string> entryNamesInFile(const std::string &path, bool checked) {
    int error = 0;
    struct zip *zip = zip_open(path.c_str(), ZIP_RDONLY | (checked ? ZIP_CHECKCONS : 0), &error);
    if (zip == nullptr) {
        ADD_FAILURE() << "zip_open " << path << ": error " << error;
        return {};
    }
    std::set<std::string> names = entryNames(zip);
    zip_discard(zip);
    return names;
}

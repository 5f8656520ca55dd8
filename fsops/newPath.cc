// The rules are asked rather than copied, the mount's for entry names and
// libzip's for names it takes as one, so that a path accepted here is never
// one that the next mount or libzip refuses.
#include "fsops/newPath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tree/libzipNames.h"
#include "tree/orvaneData.h"

int checkNewPath(const char *key, bool isDir) {
    const char *slash = std::strrchr(key, '/');
    const char *name = slash != nullptr ? slash + 1 : key;
    if (std::strlen(name) > MAX_NAME_LENGTH) {
        return -ENAMETOOLONG;
    }
    std::string entryName(key);
    if (isDir) {
        entryName += '/';
    }
    return checkEntryName(entryName);
}

int checkEntryName(const std::string &entryName) {
    // A read-write mount, which takes no prefix directory: the strictest
    // reading, and the only one under which the archive can be changed.
    std::string converted;
    try {
        OrvaneData::convertFileName(entryName.c_str(), false, false, converted);
    } catch (const std::runtime_error &) {
        // The kernel hands over single components without "." or "..", so
        // what the rule can refuse here is the length of the whole path.
        return -ENAMETOOLONG;
    }
    return 0;
}

int checkNameFree(LibzipNames &names, const std::string &entryName,
                  const std::vector<zip_int64_t> &owned) {
    for (const zip_int64_t holder : names.holders(entryName.c_str())) {
        if (holder >= 0 && !std::binary_search(owned.begin(), owned.end(), holder)) {
            return -EEXIST;
        }
    }
    return 0;
}

// The rule itself is the mount's, asked rather than copied, so that a path
// accepted here is never one that the next mount refuses.
#include "fsops/newPath.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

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

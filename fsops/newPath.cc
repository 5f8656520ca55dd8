// The rules are asked rather than copied, the mount's for entry names and
// libzip's for names it takes as one, so that a path accepted here is never
// one that the next mount or libzip refuses.
#include "fsops/newPath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "tree/fileNode.h"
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

bool RenameScope::owns(const FileNode *node) const {
    if (node == source || node == target) {
        return true;
    }
    // A cut trailing "/" stays in full_name as a NUL byte: read as a C
    // string.
    const char *path = node->full_name.c_str();
    return std::strncmp(path, oldPath.c_str(), oldPath.size()) == 0 && path[oldPath.size()] == '/';
}

int checkNameFree(OrvaneData &data, const std::string &entryName, const RenameScope *rename) {
    static const std::vector<zip_int64_t> NONE;
    const std::vector<zip_int64_t> &owned = rename != nullptr ? rename->entries : NONE;
    for (const zip_int64_t holder : data.libzipNames.holders(entryName.c_str())) {
        if (holder >= 0 && !std::binary_search(owned.begin(), owned.end(), holder)) {
            return -EEXIST;
        }
    }

    // libzip has not seen the names of nodes without an entry, but it takes
    // at most one other name for this one: whoever holds it, or is to.
    // Nodes with an entry were asked about above.
    const std::string other = data.libzipNames.otherSpelling(entryName.c_str());
    if (other.empty()) {
        return 0;
    }
    const bool dir = other.back() == '/';
    const std::string key = dir ? other.substr(0, other.size() - 1) : other;
    auto holds = [dir](const FileNode *node) {
        return node != nullptr && !node->present_in_zip() && node->is_dir() == dir;
    };
    const FileNode *there = data.find(key.c_str());
    if (holds(there) && (rename == nullptr || !rename->owns(there))) {
        return -EEXIST;
    }
    // The path that another node of the move is to take.
    if (rename != nullptr && key.size() > rename->newPath.size() &&
        key.compare(0, rename->newPath.size(), rename->newPath) == 0 &&
        key[rename->newPath.size()] == '/') {
        const std::string from = rename->oldPath + key.substr(rename->newPath.size());
        if (holds(data.find(from.c_str()))) {
            return -EEXIST;
        }
    }
    return 0;
}

int checkEntryAlone(OrvaneData &data, const FileNode *node, const FileNode *target) {
    // A cut trailing "/" stays in full_name as a NUL byte.
    std::string name(node->full_name.c_str());
    if (node->is_dir()) {
        name += '/';
    }
    // Whoever has the one other name that libzip takes for this one; the
    // index holds every entry of a read-write mount under its stored name.
    const std::string other = data.libzipNames.otherSpelling(name.c_str());
    if (other.empty()) {
        return 0;
    }
    const bool dir = other.back() == '/';
    const FileNode *twin = data.find((dir ? other.substr(0, other.size() - 1) : other).c_str());
    if (twin == nullptr || twin == target || !twin->present_in_zip()) {
        return 0;
    }
    // libzip reads a name by its encoding flag too (bytes stored as UTF-8
    // are taken as they are), so only the names as libzip keys them tell.
    auto key = [&data](const FileNode *entry) {
        const char *read = zip_get_name(data.archive, static_cast<zip_uint64_t>(entry->id()), 0);
        if (read == nullptr) {
            throw std::bad_alloc();
        }
        return std::string(read);
    };
    return key(node) == key(twin) ? -EEXIST : 0;
}

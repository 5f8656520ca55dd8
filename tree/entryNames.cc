// Turning an entry's stored name and external attributes into what a tree
// node needs: a Unix mode, the hard-link mark and a tree path. Names are the
// stored bytes: no character-set conversion, no case folding.
#include <assert.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "extrafield/dosAttributes.h"
#include "tree/orvaneData.h"

namespace {

// Bit 11 of the word marks a UNIX entry as a hard link to another entry.
const zip_uint32_t UNIX_HARDLINK = 0x800;

// A message quotes at most this much of a name that is too long to use: a
// stored name may run to 65535 bytes.
const size_t MAX_QUOTED_NAME = 255;

bool mayBeHardlink(mode_t type) {
    return type == S_IFIFO || type == S_IFREG || type == S_IFLNK || type == S_IFSOCK;
}

bool isKnownType(mode_t type) {
    switch (type) {
    case S_IFIFO:
    case S_IFCHR:
    case S_IFDIR:
    case S_IFBLK:
    case S_IFREG:
    case S_IFLNK:
    case S_IFSOCK:
        return true;
    default:
        return false;
    }
}

}  // namespace

mode_t OrvaneData::getEntryAttributes(zip_uint64_t id, const char *name, bool &isHardlink) {
    size_t nameLen = std::strlen(name);
    bool isDir = nameLen > 0 && name[nameLen - 1] == '/';
    // Callers pass only indices of existing entries, so the call succeeds;
    // the defaults keep the result defined all the same.
    zip_uint8_t opsys = ZIP_OPSYS_DOS;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(archive, id, 0, &opsys, &attr);

    mode_t unixMode = static_cast<mode_t>(attr >> 16);
    isHardlink = false;
    // Some archivers write DOS as host system but a Unix mode in the upper
    // half; a file-type bit there says which one is meant.
    if (opsys == ZIP_OPSYS_DOS && (unixMode & S_IFMT) != 0) {
        opsys = ZIP_OPSYS_UNIX;
    }

    mode_t mode;
    switch (opsys) {
    case ZIP_OPSYS_UNIX: {
        mode = unixMode;
        mode_t type = mode & S_IFMT;
        // Only the trailing '/' makes a directory; a directory type on a
        // plain name, no type at all, or a type the kernel does not know
        // (which would make it refuse the attributes, hiding the entry)
        // is a regular file.
        if (isDir) {
            mode = (mode & ~S_IFMT) | S_IFDIR;
        } else if (type == S_IFDIR || !isKnownType(type)) {
            mode = (mode & ~S_IFMT) | S_IFREG;
        }
        isHardlink = (attr & UNIX_HARDLINK) != 0 && mayBeHardlink(mode & S_IFMT);
        break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_MVS:
        mode = 0444;
        if ((attr & DosAttribute::READ_ONLY) == 0) {
            mode |= 0220;
        }
        // The DOS directory attribute is not consulted, so that the
        // trailing '/' decides for every host system alike.
        if (isDir) {
            mode |= S_IFDIR | 0111;
        } else {
            mode |= S_IFREG;
        }
        break;
    default:
        mode = isDir ? (S_IFDIR | 0775) : (S_IFREG | 0664);
        break;
    }
    return mode;
}

void OrvaneData::validateFileName(const char *fname) {
    if (fname[0] == '\0') {
        throw std::runtime_error("empty file name");
    }
    if (std::strstr(fname, "//") != NULL) {
        throw std::runtime_error(std::string("bad file name (two slashes): ") + fname);
    }
}

void OrvaneData::convertFileName(const char *fname, bool readonly, bool needPrefix,
                                 std::string &converted) {
    static const char *ROOT_PREFIX = "ROOT";
    static const char *UP_PREFIX = "UP";
    static const char *CUR_PREFIX = "CUR";

    validateFileName(fname);
    assert(fname[0] != 0);
    const char *const orig = fname;

    converted.clear();
    // Every result fits: a prefix adds at most four bytes ("ROOT/" for "/",
    // "CUR/"), and each "../" shrinks to "UP".
    converted.reserve(std::strlen(fname) + std::strlen(ROOT_PREFIX) + 1);

    if (fname[0] == '/') {
        if (!readonly) {
            throw std::runtime_error("absolute paths are not supported in read-write mode");
        }
        assert(needPrefix);
        converted.append(ROOT_PREFIX);
        ++fname;
    } else {
        bool parentRelative = false;
        while (std::strncmp(fname, "../", 3) == 0) {
            if (!readonly) {
                throw std::runtime_error(
                    "paths relative to parent directory are not supported in read-write mode");
            }
            assert(needPrefix);
            // Each level adds to one name ("UPUP"), so entries that climb
            // different heights stay apart without nesting.
            converted.append(UP_PREFIX);
            fname += 3;
            parentRelative = true;
        }
        if (needPrefix && !parentRelative) {
            converted.append(CUR_PREFIX);
        }
    }
    if (needPrefix) {
        converted.push_back('/');
    }
    if (fname[0] == '\0') {
        return;
    }
    assert(fname[0] != '/');

    // A "." or ".." component could alias or escape the tree; any other
    // component, dots or not, is a plain name.
    const char *part = fname;
    for (;;) {
        const char *slash = std::strchr(part, '/');
        size_t len = slash != NULL ? static_cast<size_t>(slash - part) : std::strlen(part);
        if ((len == 1 && part[0] == '.') || (len == 2 && part[0] == '.' && part[1] == '.')) {
            throw std::runtime_error(std::string("bad file name: ") + orig);
        }
        converted.append(part, len);
        if (slash == NULL) {
            break;
        }
        converted.push_back('/');
        part = slash + 1;
    }

    // No system call can name a path of PATH_MAX bytes or more, so such an
    // entry could never be reached; it is refused like any unusable name.
    // A trailing '/' is not part of the tree path.
    size_t pathLen = converted.size();
    if (pathLen > 0 && converted[pathLen - 1] == '/') {
        --pathLen;
    }
    if (pathLen >= PATH_MAX) {
        throw std::runtime_error(std::string("bad file name: ") +
                                 std::string(orig, std::min(std::strlen(orig), MAX_QUOTED_NAME)));
    }
}

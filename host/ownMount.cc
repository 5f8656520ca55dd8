#include "host/ownMount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <vector>

namespace {

constexpr char MOUNT_TABLE[] = "/proc/self/mountinfo";

// One line of /proc/self/mountinfo, as far as it is needed here.
struct MountLine {
    long id = -1;
    long parent = -1;
    std::string device;  // "major:minor"
    std::string point;   // unescaped
    std::string fsType;
};

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string unescapeMountField(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 0100 + (field[i + 2] - '0') * 010 +
                                     (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

bool parseId(const std::string &text, long &id) {
    char *end = nullptr;
    errno = 0;
    id = strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && errno == 0 && id >= 0;
}

// "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER"
bool parseMountLine(const std::string &line, MountLine &out) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string field;
    while (in >> field) {
        fields.push_back(field);
    }
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") {
        ++separator;
    }
    if (separator + 1 >= fields.size() || !parseId(fields[0], out.id) ||
        !parseId(fields[1], out.parent)) {
        return false;
    }
    out.device = fields[2];
    out.point = unescapeMountField(fields[4]);
    out.fsType = fields[separator + 1];
    return true;
}

// Every line of the mount table; false with the reason when it cannot be
// read.
bool readMountTable(std::vector<MountLine> &table, std::string &failure) {
    std::ifstream in(MOUNT_TABLE);
    if (!in.is_open()) {
        failure = std::string(MOUNT_TABLE) + ": " + strerror(errno);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        MountLine parsed;
        if (parseMountLine(line, parsed)) {
            table.push_back(parsed);
        }
    }
    if (in.bad()) {
        failure = std::string(MOUNT_TABLE) + ": cannot be read";
        return false;
    }
    return true;
}

// The ID of the mount that holds the file open as fd, from its fdinfo.
bool readMountIdOf(int fd, long &id, std::string &failure) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    std::ifstream in(path);
    if (!in.is_open()) {
        failure = path + ": " + strerror(errno);
        return false;
    }
    static const char KEY[] = "mnt_id:";
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, sizeof(KEY) - 1, KEY) == 0) {
            const size_t start = line.find_first_not_of(" \t", sizeof(KEY) - 1);
            if (start != std::string::npos && parseId(line.substr(start), id)) {
                return true;
            }
        }
    }
    failure = path + ": no mount ID";
    return false;
}

// Where the held directory is now, as the mount table would name it.
bool readHeldPath(const char *heldPath, std::string &path, std::string &failure) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink(heldPath, buffer.data(), buffer.size());
        if (length < 0) {
            failure = std::string(heldPath) + ": " + strerror(errno);
            return false;
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            path.assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool isFuseType(const std::string &type) {
    return type == "fuse" || type == "fuseblk" || type.compare(0, 5, "fuse.") == 0 ||
           type.compare(0, 8, "fuseblk.") == 0;
}

}  // namespace

OwnMount::~OwnMount() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

OwnMount::HoldResult OwnMount::hold(const char *mountPoint) {
    // O_CLOEXEC: only this process reaches the directory through it; where
    // libfuse runs fusermount (auto_unmount), it hands over the path.
    const int fd = open(mountPoint, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return HoldResult::Unreachable;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return HoldResult::Unreachable;
    }
    if (!S_ISDIR(st.st_mode)) {
        close(fd);
        return HoldResult::NotADirectory;
    }
    fd_ = fd;
    snprintf(heldPath_, sizeof(heldPath_), "/proc/self/fd/%d", fd);
    return HoldResult::Held;
}

bool OwnMount::record(std::string &failure) {
    try {
        std::string point;
        std::vector<MountLine> table;
        if (!held()) {
            failure = "no mount point is held";
            return false;
        }
        if (!readMountIdOf(fd_, parentId_, failure) || !readHeldPath(heldPath_, point, failure) ||
            !readMountTable(table, failure)) {
            return false;
        }
        // Only the lowest mount on a directory has that directory's mount as
        // its parent; a later one lies over the mount below it.
        for (const MountLine &line : table) {
            if (line.parent == parentId_ && line.point == point && isFuseType(line.fsType)) {
                mountId_ = line.id;
                device_ = line.device;
                return true;
            }
        }
        failure = "no FUSE mount on it in " + std::string(MOUNT_TABLE);
        return false;
    } catch (const std::bad_alloc &) {
        failure = strerror(ENOMEM);
        return false;
    }
}

bool OwnMount::detach(std::string &failure) {
    try {
        if (mountId_ < 0) {
            failure = "its mount was never found";
            return false;
        }
        std::string point;
        std::vector<MountLine> table;
        if (!readHeldPath(heldPath_, point, failure) || !readMountTable(table, failure)) {
            return false;
        }
        const MountLine *own = nullptr;
        for (const MountLine &line : table) {
            if (line.id == mountId_ && line.device == device_) {
                own = &line;
            }
        }
        if (own == nullptr) {
            // Detached already (by umount -l while files in it were open):
            // nothing of ours is left to detach.
            return true;
        }
        if (own->parent != parentId_ || own->point != point) {
            failure = "it was moved away from its mount point";
            return false;
        }
        for (const MountLine &line : table) {
            if (line.parent == mountId_ && line.point == own->point) {
                failure = "another mount lies over it";
                return false;
            }
        }
        // No UMOUNT_NOFOLLOW: the magic link is what leads to the directory.
        if (umount2(heldPath_, MNT_DETACH) != 0) {
            failure = strerror(errno);
            return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        failure = strerror(ENOMEM);
        return false;
    }
}

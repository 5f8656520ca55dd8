#include "tree/fileRights.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Where Linux keeps a file's access ACL, as the kernel's own encoding (see
// parseGroupEntry): copied as it is, it needs no ACL library.
constexpr char ACCESS_ACL[] = "system.posix_acl_access";
constexpr char USER_NAMESPACE[] = "user.";

// The layout of that attribute's value: a 4-byte version, then entries of
// a 2-byte tag, a 2-byte permission set and a 4-byte ID, little-endian.
constexpr uint32_t ACL_VERSION = 2;
constexpr size_t ACL_HEADER_SIZE = 4;
constexpr size_t ACL_ENTRY_SIZE = 8;
constexpr uint16_t ACL_GROUP_OBJ = 0x04;

// How often a value or list is asked for again when it grew between the
// question of its size and the reading.
constexpr int MAX_READ_ATTEMPTS = 8;

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// The value of attribute `name` of fd: 0, ENODATA when it has none (also
// where the file system keeps no such attributes), else the errno value.
int readAttribute(int fd, const char *name, std::string &value) {
    for (int attempt = 0; attempt < MAX_READ_ATTEMPTS; ++attempt) {
        const ssize_t size = fgetxattr(fd, name, nullptr, 0);
        if (size < 0) {
            return unsupported(errno) ? ENODATA : errno;
        }
        value.assign(static_cast<size_t>(size), '\0');
        const ssize_t got = fgetxattr(fd, name, &value[0], value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            return 0;
        }
        if (errno != ERANGE) {
            return unsupported(errno) ? ENODATA : errno;
        }
    }
    return ERANGE;
}

// The names of fd's extended attributes in `names` (NUL-separated): 0 (none
// where the file system keeps none), else the errno value.
int listAttributes(int fd, std::string &names) {
    for (int attempt = 0; attempt < MAX_READ_ATTEMPTS; ++attempt) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) {
            if (unsupported(errno)) {
                names.clear();
                return 0;
            }
            return errno;
        }
        names.assign(static_cast<size_t>(size), '\0');
        const ssize_t got = flistxattr(fd, &names[0], names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
    return ERANGE;
}

// The permission bits (rwx as 0-7) of the owning group's entry of an access
// ACL in the kernel's encoding, or -1 when the value holds none.
int parseGroupEntry(const std::string &acl) {
    const auto le = [&acl](size_t at, size_t n) {
        uint32_t v = 0;
        for (size_t i = n; i-- > 0;) {
            v = (v << 8) | static_cast<unsigned char>(acl[at + i]);
        }
        return v;
    };
    if (acl.size() < ACL_HEADER_SIZE || le(0, 4) != ACL_VERSION) {
        return -1;
    }
    for (size_t at = ACL_HEADER_SIZE; at + ACL_ENTRY_SIZE <= acl.size(); at += ACL_ENTRY_SIZE) {
        if (le(at, 2) == ACL_GROUP_OBJ) {
            return static_cast<int>(le(at + 2, 2) & 07);
        }
    }
    return -1;
}

// Whether fd has no access ACL any more, removing one that it has.
bool removeAccessAcl(int fd) {
    return fremovexattr(fd, ACCESS_ACL) == 0 || errno == ENODATA || unsupported(errno);
}

}  // namespace

std::vector<RightsProblem> carryRights(int from, const struct stat &old, int to) {
    std::vector<RightsProblem> problems;
    mode_t mode = old.st_mode & 07777;

    // Owner and group come first: a change of owner clears the set-ID bits,
    // which the mode below gives back.
    struct stat made;
    if (fstat(to, &made) != 0) {
        problems.push_back({"the owner", errno});
        mode &= ~(S_ISUID | S_ISGID);
    } else if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
               fchown(to, old.st_uid, old.st_gid) != 0) {
        const int err = errno;
        // A user who may not give a file away may still give it a group of
        // theirs.
        if (made.st_gid != old.st_gid) {
            (void)fchown(to, static_cast<uid_t>(-1), old.st_gid);
        }
        problems.push_back({"the owner", err});
        mode &= ~(S_ISUID | S_ISGID);
    }

    // Before the mode, which may leave even the owner no right to write
    // them.
    std::string names;
    const int listed = listAttributes(from, names);
    if (listed != 0) {
        problems.push_back({"the extended attributes", listed});
    }
    std::string value;
    for (size_t at = 0; at < names.size(); at += strlen(names.c_str() + at) + 1) {
        const char *name = names.c_str() + at;
        if (strncmp(name, USER_NAMESPACE, sizeof(USER_NAMESPACE) - 1) != 0) {
            continue;
        }
        int err = readAttribute(from, name, value);
        if (err == ENODATA) {
            // Removed since the list was read.
            continue;
        }
        if (err == 0 && fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
            err = errno;
        }
        if (err != 0) {
            problems.push_back({std::string("the extended attribute ") + name, err});
        }
    }

    std::string acl;
    const int aclRead = readAttribute(from, ACCESS_ACL, acl);
    int aclError = aclRead == ENODATA ? 0 : aclRead;
    if (aclRead == 0 && fsetxattr(to, ACCESS_ACL, acl.data(), acl.size(), 0) != 0) {
        aclError = errno;
    } else if (aclRead == ENODATA && !removeAccessAcl(to)) {
        // Inherited from a default ACL of the directory: entries that the
        // archive never had.
        aclError = errno;
    }
    if (aclError != 0) {
        // Never wider than before: without an ACL the group permission bits
        // are the owning group's rights, which get no more than its entry
        // gave; a leftover ACL, whose named entries those bits mask, gets
        // nothing through them.
        mode_t group = 0;
        if (aclRead == 0 && removeAccessAcl(to)) {
            const int entry = parseGroupEntry(acl);
            if (entry >= 0) {
                group = (static_cast<mode_t>(entry) << 3) & old.st_mode & S_IRWXG;
            }
        }
        mode = (mode & ~S_IRWXG) | group;
        problems.push_back({"the access ACL", aclError, true});
    }

    // Last: it also sets the ACL's mask from the group bits, which then are
    // the old file's again.
    if (fchmod(to, mode) != 0) {
        problems.push_back({"the permissions", errno});
    }
    return problems;
}

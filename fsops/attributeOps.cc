// The callbacks that change a node's metadata (times, permission bits,
// owner, group) and that expose its comment as the one extended attribute,
// "user.comment": an entry's comment, and on "/" the archive comment. They
// change the tree in memory only; what changed reaches the archive at
// unmount, so a comment that would not come back from there (see
// commentRule.h) is refused with -EINVAL when it is set. So is, with
// -EEXIST, any change of a directory that libzip would not take as an
// entry of its own (see impliedDir.h).
//
// No callback here compares the caller with the node's owner or mode: the
// host mounts with default_permissions when others may reach the mount.
//
// A path from FUSE is absolute; the index keys have no leading '/'.
#include "fsops/orvane.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include <zip.h>

#include "fsops/commentRule.h"
#include "fsops/context.h"
#include "fsops/guard.h"
#include "fsops/impliedDir.h"
#include "tree/fileNode.h"

namespace {

// The only attribute name there is.
constexpr char COMMENT_ATTRIBUTE[] = "user.comment";
// What listxattr hands out: the name with its terminating NUL.
constexpr size_t COMMENT_ATTRIBUTE_SIZE = sizeof(COMMENT_ATTRIBUTE);
// Comment lengths are 16-bit in the archive.
constexpr size_t MAX_COMMENT_LENGTH = 0xFFFF;
// Linux, Android included, answers a missing attribute with ENODATA; other
// systems call it ENOATTR.
constexpr int NO_ATTRIBUTE = ENODATA;

// Exactly "user.comment": neither a prefix of it nor a name that goes on
// after it.
bool isCommentAttribute(const char *name) { return std::strcmp(name, COMMENT_ATTRIBUTE) == 0; }

// The answer of getxattr and listxattr for an attribute of `length` bytes:
// with size 0 only its length, else the bytes when they fit (no NUL added),
// or -ERANGE.
int copyAttribute(char *buffer, size_t size, const char *bytes, size_t length) {
    if (size == 0) {
        return static_cast<int>(length);
    }
    if (size < length) {
        return -ERANGE;
    }
    std::memcpy(buffer, bytes, length);
    return static_cast<int>(length);
}

}  // namespace

int orvane_utimens(const char *path, const struct timespec tv[2]) {
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        const int kept = checkOwnChange(*get_data(), node);
        if (kept != 0) {
            return kept;
        }
        // The node keeps each time as its entry's fields will give it back.
        node->setTimes(tv[0], tv[1]);
        return 0;
    });
}

int orvane_chmod(const char *path, mode_t mode) {
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        const int kept = checkOwnChange(*get_data(), node);
        if (kept != 0) {
            return kept;
        }
        node->chmod(mode);
        return 0;
    });
}

int orvane_chown(const char *path, uid_t uid, gid_t gid) {
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        const int kept = checkOwnChange(*get_data(), node);
        if (kept != 0) {
            return kept;
        }
        // -1 leaves that one as it is, as chown(2) says.
        if (uid != static_cast<uid_t>(-1)) {
            node->setUid(uid);
        }
        if (gid != static_cast<gid_t>(-1)) {
            node->setGid(gid);
        }
        return 0;
    });
}

int orvane_setxattr(const char *path, const char *name, const char *value, size_t size, int flags) {
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        if (!isCommentAttribute(name)) {
            return -ENOTSUP;
        }
        if (size > MAX_COMMENT_LENGTH) {
            return -ENOSPC;
        }
        if ((flags & XATTR_CREATE) != 0 && node->hasComment()) {
            return -EEXIST;
        }
        if ((flags & XATTR_REPLACE) != 0 && !node->hasComment()) {
            return -NO_ATTRIBUTE;
        }
        if (value == nullptr && size != 0) {
            return -EINVAL;
        }
        // One that would not come back is refused now, and the old comment
        // stays, rather than lost at unmount.
        const int keepable = checkNewComment(value, size, node->id() == FileNode::ROOT_NODE_INDEX);
        if (keepable != 0) {
            return keepable;
        }
        const int kept = checkOwnChange(*get_data(), node);
        if (kept != 0) {
            return kept;
        }
        // A null value removes the comment; any other, also of 0 bytes,
        // leaves one.
        if (!node->setComment(value, static_cast<zip_uint16_t>(size))) {
            return -ENOSPC;
        }
        return 0;
    });
}

int orvane_getxattr(const char *path, const char *name, char *value, size_t size) {
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        if (!isCommentAttribute(name) || !node->hasComment()) {
            return -NO_ATTRIBUTE;
        }
        return copyAttribute(value, size, node->getComment(), node->getCommentLength());
    });
}

int orvane_listxattr(const char *path, char *list, size_t size) {
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        if (!node->hasComment()) {
            return 0;
        }
        return copyAttribute(list, size, COMMENT_ATTRIBUTE, COMMENT_ATTRIBUTE_SIZE);
    });
}

int orvane_removexattr(const char *path, const char *name) {
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        if (!isCommentAttribute(name) || !node->hasComment()) {
            return -NO_ATTRIBUTE;
        }
        const int kept = checkOwnChange(*get_data(), node);
        if (kept != 0) {
            return kept;
        }
        // Without bytes nothing is allocated, so this cannot fail.
        node->setComment(nullptr, 0);
        return 0;
    });
}

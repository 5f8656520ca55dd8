// The callbacks that change contents: new files, device nodes, FIFOs,
// sockets and symbolic links, writes and size changes. They work on the tree
// in memory only; new nodes have no archive entry until the write-back at
// unmount adds one.
//
// The empty path is answered -EACCES here; otherwise the leading '/' is
// dropped to give the index key. A path that is free but that the archive
// could not give back (see newPath.h) is refused with -ENAMETOOLONG, and one
// that libzip would take for an entry's name, or for another node's that
// reaches it at unmount, with -EEXIST. Nothing
// is changed before the node has been made, and a node that cannot be
// entered in the index for want of memory is freed again, so a failed call
// leaves no half-made node behind.
#include "fsops/orvane.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "fsops/context.h"
#include "fsops/guard.h"
#include "fsops/newPath.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

// A new node reaches libzip only at unmount, which would then refuse to add
// it under a name that it takes for an entry's or another new node's:
// -EEXIST now instead. Throws std::bad_alloc.
int checkFreeInArchive(const char *key, bool isDir) {
    std::string entryName(key);
    if (isDir) {
        entryName += '/';
    }
    return checkNameFree(*get_data(), entryName);
}

// Enters a node just made; on failure the node is freed and nothing of it
// stays in the tree or the index. Returns 0 or -ENOMEM.
int enterNewNode(FileNode *node) {
    if (node == nullptr) {
        return -ENOMEM;
    }
    try {
        get_data()->insertNode(node);
    } catch (const std::bad_alloc &) {
        delete node;
        return -ENOMEM;
    }
    return 0;
}

// Steps shared by create and mknod: checks the path, makes a new node owned
// by the caller and enters it. The node is stored in *made.
int makeNode(const char *path, mode_t mode, dev_t dev, FileNode **made) {
    if (path[0] == '\0') {
        return -EACCES;
    }
    const char *key = path + 1;
    if (get_file_node(key) != nullptr) {
        return -EEXIST;
    }
    const int named = checkNewPath(key, S_ISDIR(mode));
    if (named != 0) {
        return named;
    }
    const int clash = checkFreeInArchive(key, S_ISDIR(mode));
    if (clash != 0) {
        return clash;
    }
    // The caller's umask is not applied: the kernel has applied it already.
    const struct fuse_context *ctx = fuse_get_context();
    FileNode *node = FileNode::createFile(get_zip(), key, ctx->uid, ctx->gid, mode, dev);
    const int res = enterNewNode(node);
    if (res == 0) {
        *made = node;
    }
    return res;
}

}  // namespace

int orvane_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    return guardCallback([&] {
        FileNode *node = nullptr;
        const int res = makeNode(path, mode, 0, &node);
        if (res != 0) {
            return res;
        }
        set_handle_node(fi, node);
        // A new node's contents are in memory from the start: this gives 0.
        return node->open();
    });
}

int orvane_mknod(const char *path, mode_t mode, dev_t dev) {
    return guardCallback([&] {
        FileNode *node = nullptr;
        return makeNode(path, mode, dev, &node);
    });
}

int orvane_write(const char *, const char *buf, size_t size, off_t offset,
                 struct fuse_file_info *fi) {
    // Growing the contents may run out of memory: -ENOMEM through the guard.
    return guardCallback([&] {
        if (offset < 0) {
            return -EINVAL;
        }
        return get_handle_node(fi)->write(buf, size, static_cast<size_t>(offset));
    });
}

int orvane_ftruncate(const char *, off_t size, struct fuse_file_info *fi) {
    return guardCallback([&] {
        if (size < 0) {
            return -EINVAL;
        }
        return -get_handle_node(fi)->truncate(static_cast<size_t>(size));
    });
}

int orvane_truncate(const char *path, off_t size) {
    return guardCallback([&] {
        if (path[0] == '\0') {
            return -EACCES;
        }
        if (size < 0) {
            return -EINVAL;
        }
        FileNode *node = get_file_node(path + 1);
        if (node == nullptr) {
            return -ENOENT;
        }
        if (node->is_dir()) {
            return -EISDIR;
        }
        const int opened = node->open();
        if (opened != 0) {
            return opened;
        }
        const int res = node->truncate(static_cast<size_t>(size));
        // Closed on both ways out, so a loaded node's open is not left
        // counted.
        const int closed = node->close();
        return res != 0 ? -res : closed;
    });
}

int orvane_symlink(const char *target, const char *path) {
    return guardCallback([&] {
        if (path[0] == '\0') {
            return -EACCES;
        }
        const char *key = path + 1;
        if (get_file_node(key) != nullptr) {
            return -EEXIST;
        }
        const int named = checkNewPath(key, false);
        if (named != 0) {
            return named;
        }
        const int clash = checkFreeInArchive(key, false);
        if (clash != 0) {
            return clash;
        }
        // Owned by the caller, as create and mknod make nodes: in a mount
        // open to other users, its maker could not otherwise remove it from
        // a sticky directory.
        const struct fuse_context *ctx = fuse_get_context();
        FileNode *node = FileNode::createSymlink(get_zip(), key, ctx->uid, ctx->gid);
        const int entered = enterNewNode(node);
        if (entered != 0) {
            return entered;
        }
        const int opened = node->open();
        if (opened != 0) {
            return opened == -EMFILE ? -ENOMEM : opened;
        }
        try {
            node->write(target, strlen(target), 0);
        } catch (const std::bad_alloc &) {
            // A link without its target would be saved as an empty one. The
            // node has no archive entry, so removing it touches nothing else.
            node->close();
            get_data()->removeNode(node);
            return -ENOMEM;
        }
        node->close();
        return 0;
    });
}

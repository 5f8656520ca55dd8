// The callbacks that only look at the mounted archive: attributes, listings,
// file-system statistics, opening, reading and closing files, reading
// symbolic links, and the six that have nothing to do.
//
// A path from FUSE is absolute; the index keys have no leading '/', so the
// root "/" is the empty key.
#include "fsops/orvane.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "fsops/context.h"
#include "fsops/guard.h"
#include "fsops/nameLength.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

constexpr blksize_t REPORTED_BLOCK_SIZE = 512;
// statfs counts in bytes: a block of one byte makes every count exact.
constexpr unsigned long STATFS_BLOCK_SIZE = 1;
// st_size is signed; an archive may declare any 64-bit size.
constexpr uint64_t MAX_REPORTED_SIZE = INT64_MAX;

}  // namespace

int orvane_getattr(const char *path, struct stat *st) {
    // Zeroed before any test, so an error leaves nothing stale behind.
    memset(st, 0, sizeof(*st));
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        if (node->is_dir()) {
            st->st_nlink = node->children.size() + 2;
        } else {
            // Hard links share their metadata, not a link count.
            st->st_nlink = 1;
        }
        st->st_mode = node->mode();
        st->st_blksize = REPORTED_BLOCK_SIZE;
        // Hard links share one DataNode, so they show one inode number.
        st->st_ino = reinterpret_cast<uintptr_t>(node->data());
        // A declared size of 2^63 or more would turn negative, and the
        // kernel refuses such attributes outright.
        const uint64_t size = std::min(node->size(), MAX_REPORTED_SIZE);
        st->st_blocks = (size + REPORTED_BLOCK_SIZE - 1) / REPORTED_BLOCK_SIZE;
        st->st_size = size;
        st->st_atim = node->atime();
        st->st_mtim = node->mtime();
        st->st_ctim = node->ctime();
        st->st_uid = node->uid();
        st->st_gid = node->gid();
        st->st_rdev = node->device();
        return 0;
    });
}

int orvane_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t,
                   struct fuse_file_info *) {
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        // Offsets are not used: every call lists the whole directory, and the
        // filler's answers do not matter since FUSE keeps the listing.
        filler(buf, ".", nullptr, 0);
        filler(buf, "..", nullptr, 0);
        for (const FileNode *child : node->children) {
            // A name the kernel cannot look up is left out: one of 4096
            // bytes or more would make it refuse the whole listing, and
            // shorter ones could be listed but never reached. The node
            // itself stays in the tree and in the archive.
            if (strlen(child->name) > MAX_NAME_LENGTH) {
                continue;
            }
            filler(buf, child->name, nullptr, 0);
        }
        return 0;
    });
}

int orvane_statfs(const char *, struct statvfs *st) {
    return guardCallback([&] {
        // The mount reports the room on the file system that holds the
        // working directory of the mount: changed contents live in memory
        // until unmount and are then written beside the archive. Asked of
        // the directory held since the mount started: its path may lead
        // elsewhere by now, somewhere slow to answer even.
        const OrvaneData *data = get_data();
        struct statvfs host;
        if ((data->cwdFd >= 0 ? fstatvfs(data->cwdFd, &host) : statvfs(data->cwd.c_str(), &host)) !=
            0) {
            return -errno;
        }
        const fsblkcnt_t freeBytes = host.f_frsize * host.f_bavail;
        st->f_bsize = STATFS_BLOCK_SIZE;
        st->f_blocks = freeBytes;
        st->f_bfree = freeBytes;
        st->f_bavail = freeBytes;
        st->f_files = get_data()->numFiles();
        st->f_ffree = 0;
        st->f_favail = 0;
        st->f_namemax = MAX_NAME_LENGTH;
        return 0;
    });
}

int orvane_open(const char *path, struct fuse_file_info *fi) {
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        if (node->is_dir()) {
            return -EISDIR;
        }
        set_handle_node(fi, node);
        return node->open();
    });
}

int orvane_read(const char *, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    return guardCallback([&] {
        if (offset < 0) {
            return -EINVAL;
        }
        return get_handle_node(fi)->read(buf, size, static_cast<size_t>(offset));
    });
}

int orvane_release(const char *, struct fuse_file_info *fi) {
    return guardCallback([&] { return get_handle_node(fi)->close(); });
}

int orvane_readlink(const char *path, char *buf, size_t size) {
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        if ((node->mode() & S_IFMT) != S_IFLNK) {
            return -EINVAL;
        }
        // No path can be that long; refusing before the open keeps a link
        // whose stored target runs to gigabytes from being loaded at every
        // listing.
        if (node->size() >= PATH_MAX) {
            return -ENAMETOOLONG;
        }
        const int opened = node->open();
        if (opened != 0) {
            // Too many opens is a want of resources here, not of descriptors
            // the caller holds.
            return opened == -EMFILE ? -ENOMEM : opened;
        }
        int count;
        try {
            count = node->read(buf, size - 1, 0);
        } catch (...) {
            // The open above must not stay counted.
            node->close();
            throw;
        }
        buf[count] = '\0';
        node->close();
        return 0;
    });
}

int orvane_flush(const char *, struct fuse_file_info *) { return 0; }

int orvane_fsync(const char *, int, struct fuse_file_info *) { return 0; }

int orvane_fsyncdir(const char *, int, struct fuse_file_info *) { return 0; }

int orvane_opendir(const char *, struct fuse_file_info *) { return 0; }

int orvane_releasedir(const char *, struct fuse_file_info *) { return 0; }

int orvane_access(const char *, int) { return 0; }

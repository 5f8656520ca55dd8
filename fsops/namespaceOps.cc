// The callbacks that remove, make and move nodes. Unlike the other changes
// of a mount, theirs reach libzip at once: a removal deletes the archive
// entry, a new directory is added as an entry before its node exists, and a
// move renames the entries of every moved node that has one. libzip still
// writes the archive file only when it is closed at unmount.
//
// A path from FUSE is absolute; the index keys have no leading '/'. A new
// path that the archive could not give back (see newPath.h) is refused with
// -ENAMETOOLONG before anything changes.
#include "fsops/orvane.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

#include "fsops/context.h"
#include "fsops/guard.h"
#include "fsops/newPath.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

// A node's new path as libzip names it: directories end in "/".
std::string entryPath(std::string path, const FileNode *node) {
    if (node->is_dir()) {
        path += '/';
    }
    return path;
}

// One node of a move and the path it is to take.
struct Move {
    FileNode *node;
    std::string newPath;
};

// The new paths of every descendant of `source`, parents before their
// children, for a move of source to newPath (already with its "/"). Built
// before anything changes, so that running out of memory here leaves the
// tree, the archive and a target in the way untouched. Throws
// std::bad_alloc.
std::vector<Move> planDescendantMoves(FileNode *source, const std::string &newPath) {
    std::vector<Move> moves;
    // A cut trailing "/" stays in full_name as a NUL byte, so the old
    // path's length is that of the C string, not the std::string's size.
    const size_t oldLength = std::strlen(source->full_name.c_str());
    std::queue<FileNode *, std::deque<FileNode *>> pending;
    pending.push(source);
    while (!pending.empty()) {
        const FileNode *dir = pending.front();
        pending.pop();
        for (FileNode *child : dir->children) {
            pending.push(child);
            // Every descendant's path begins with the source's old path
            // and the "/" after it.
            const char *rest = child->full_name.c_str() + oldLength + 1;
            moves.push_back(Move{child, entryPath(newPath + rest, child)});
        }
    }
    return moves;
}

// Gives node its new path in the archive, when it has an entry there, and
// in the index. A refused entry rename is not an error: the tree shows the
// new path all the same. Allocates nothing, so once every path is built a
// move cannot stop half-way for want of memory.
void moveNode(OrvaneData *data, FileNode *node, std::string &&newPath, bool reparent) {
    if (node->present_in_zip()) {
        zip_file_rename(data->archive, static_cast<zip_uint64_t>(node->id()), newPath.c_str(), 0);
    }
    data->renameNode(node, std::move(newPath), reparent);
}

}  // namespace

int orvane_unlink(const char *path) {
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        if (node->is_dir()) {
            return -EISDIR;
        }
        return -get_data()->removeNode(node);
    });
}

int orvane_rmdir(const char *path) {
    return guardCallback([&] {
        FileNode *node = get_path_node(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        if (!node->is_dir()) {
            return -ENOTDIR;
        }
        if (!node->children.empty()) {
            return -ENOTEMPTY;
        }
        return -get_data()->removeNode(node);
    });
}

int orvane_mkdir(const char *path, mode_t mode) {
    return guardCallback([&] {
        if (path[0] == '\0') {
            return -ENOENT;
        }
        // Before the entry is added: libzip would take the name.
        const int named = checkNewPath(path + 1, true);
        if (named != 0) {
            return named;
        }
        OrvaneData *data = get_data();
        const struct fuse_context *caller = fuse_get_context();
        // libzip appends the "/" of a directory entry itself; whatever its
        // reason for refusing, the directory cannot be made.
        const zip_int64_t id = zip_dir_add(data->archive, path + 1, 0);
        if (id < 0) {
            return -ENOMEM;
        }
        FileNode *node =
            FileNode::createDir(data->archive, path + 1, id, caller->uid, caller->gid, mode);
        if (node != nullptr) {
            try {
                data->insertNode(node);
                return 0;
            } catch (const std::bad_alloc &) {
                // insertNode left the tree as it was.
                delete node;
            }
        }
        // An entry without a node would reach the archive as a directory
        // that the mount never showed.
        zip_delete(data->archive, static_cast<zip_uint64_t>(id));
        return -ENOMEM;
    });
}

int orvane_rename(const char *oldPath, const char *newPath) {
    return guardCallback([&] {
        FileNode *source = get_path_node(oldPath);
        if (source == nullptr) {
            return -ENOENT;
        }
        if (newPath[0] == '\0') {
            return -EINVAL;
        }
        OrvaneData *data = get_data();
        FileNode *target = data->find(newPath + 1);
        if (target != nullptr && target->is_dir() && !target->children.empty()) {
            return -ENOTEMPTY;
        }

        // Every path is built and checked before a target in the way is
        // removed, so that neither running out of memory nor a path the
        // archive could not give back removes it and then fails.
        std::string sourcePath;
        std::vector<Move> moves;
        try {
            const int named = checkNewPath(newPath + 1, source->is_dir());
            if (named != 0) {
                return named;
            }
            sourcePath = entryPath(newPath + 1, source);
            if (source->is_dir()) {
                moves = planDescendantMoves(source, sourcePath);
            }
            // A descendant keeps its own name, but its path grows with the
            // source's.
            for (const Move &move : moves) {
                const int movable = checkEntryName(move.newPath);
                if (movable != 0) {
                    return movable;
                }
            }
        } catch (const std::bad_alloc &) {
            return -ENOMEM;
        }

        if (target != nullptr) {
            // Whatever kind the source is, an empty directory or a
            // non-directory in the way goes.
            const int removed = data->removeNode(target);
            if (removed != 0) {
                return -removed;
            }
        }

        try {
            // Parents come before their children, so each descendant still
            // sits under the parent it had: it is re-keyed in place and
            // keeps its place in its parent's list.
            for (Move &move : moves) {
                moveNode(data, move.node, std::move(move.newPath), false);
            }
            moveNode(data, source, std::move(sourcePath), true);
        } catch (...) {
            // The nodes handled so far keep their new paths.
            return -EIO;
        }
        return 0;
    });
}

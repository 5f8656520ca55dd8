// The callbacks that remove, make and move nodes. Unlike the other changes
// of a mount, theirs reach libzip at once: a removal deletes the archive
// entry, a new directory is added as an entry before its node exists, and a
// move renames the entries of every moved node that has one. libzip still
// writes the archive file only when it is closed at unmount.
//
// A path from FUSE is absolute; the index keys have no leading '/'. A new
// path that the archive could not give back (see newPath.h) is refused with
// -ENAMETOOLONG before anything changes, and a name that libzip would take
// for another entry's, or for the path of a node that reaches it at
// unmount, with -EEXIST; so is a move of an entry that libzip takes for
// another beside it, and the removal or move of the last child of a
// directory that could not be kept empty (see impliedDir.h). A move renames
// its entries all or none (see tree/entryRenames.h) before the tree
// changes, so when libzip still refuses a name, tree, index and archive
// stay as they were. What libzip refuses to undo (an entry stranded under a
// name aside, a new directory's entry that it will not delete) is recorded
// with the mount, which then leaves the archive file as it was
// (OrvaneData::entryAstray).
#include "fsops/orvane.h"

#include <algorithm>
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
#include "fsops/impliedDir.h"
#include "fsops/newPath.h"
#include "tree/entryRenames.h"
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

// The entries that a move of source (with its descendants in `moves`) onto
// target (null when nothing is in the way) renames or removes, sorted: their
// names are the move's own to give. Throws std::bad_alloc.
std::vector<zip_int64_t> ownedEntries(const FileNode *source, const std::vector<Move> &moves,
                                      const FileNode *target) {
    std::vector<zip_int64_t> owned;
    for (const FileNode *node : {source, target}) {
        if (node != nullptr && node->present_in_zip()) {
            owned.push_back(node->id());
        }
    }
    for (const Move &move : moves) {
        if (move.node->present_in_zip()) {
            owned.push_back(move.node->id());
        }
    }
    std::sort(owned.begin(), owned.end());
    return owned;
}

// The answer to libzip's refusal of a move's names.
int refusal(int zipError) {
    switch (zipError) {
    case ZIP_ER_EXISTS:
        return -EEXIST;
    case ZIP_ER_MEMORY:
        return -ENOMEM;
    default:
        return -EIO;
    }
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
        OrvaneData *data = get_data();
        const int kept = checkChildLeaving(*data, node);
        if (kept != 0) {
            return kept;
        }
        return -data->removeNode(node);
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
        OrvaneData *data = get_data();
        const int kept = checkChildLeaving(*data, node);
        if (kept != 0) {
            return kept;
        }
        return -data->removeNode(node);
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
        // libzip knows nothing yet of an implied directory that it would
        // take as this one.
        const int clash = checkNameFree(*data, std::string(path + 1) + '/');
        if (clash != 0) {
            return clash;
        }
        const struct fuse_context *caller = fuse_get_context();
        // libzip appends the "/" of a directory entry itself, and checks the
        // name as it checks every name it sets: one that it takes for an
        // entry's is refused as taken. For any other reason (an archive
        // opened read-only...) the directory cannot be made.
        const zip_int64_t id = zip_dir_add(data->archive, path + 1, 0);
        if (id < 0) {
            return zip_error_code_zip(zip_get_error(data->archive)) == ZIP_ER_EXISTS ? -EEXIST
                                                                                     : -ENOMEM;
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
        if (zip_delete(data->archive, static_cast<zip_uint64_t>(id)) != 0) {
            data->entryAstray(path + 1, true,
                              "of a directory that could not be made could not be removed again");
        }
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

        // Every path is built and checked, and every entry renamed, before a
        // target in the way is removed or a node moves, so that neither
        // running out of memory nor a name the archive could not give back
        // removes it and then fails.
        std::string sourcePath;
        std::vector<Move> moves;
        int refused = 0;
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
            // Every new path, an entry's or not: a node without an entry
            // yet reaches libzip at unmount under the path it has then.
            // A cut trailing "/" stays in full_name as a NUL byte.
            const RenameScope scope{source, std::string(source->full_name.c_str()),
                                    std::string(newPath + 1), target,
                                    ownedEntries(source, moves, target)};
            int clash = checkNameFree(*data, sourcePath, &scope);
            for (size_t i = 0; clash == 0 && i < moves.size(); ++i) {
                clash = checkNameFree(*data, moves[i].newPath, &scope);
            }
            if (clash == 0 && source->present_in_zip()) {
                clash = checkEntryAlone(*data, source, target);
            }
            for (size_t i = 0; clash == 0 && i < moves.size(); ++i) {
                if (moves[i].node->present_in_zip()) {
                    clash = checkEntryAlone(*data, moves[i].node, target);
                }
            }
            if (clash == 0) {
                clash = checkChildLeaving(*data, source, &scope);
            }
            if (clash != 0) {
                return clash;
            }

            EntryRenames renames(data->archive);
            for (const Move &move : moves) {
                if (move.node->present_in_zip()) {
                    renames.rename(static_cast<zip_uint64_t>(move.node->id()), move.newPath);
                }
            }
            if (source->present_in_zip()) {
                renames.rename(static_cast<zip_uint64_t>(source->id()), sourcePath);
            }
            if (target != nullptr && target->present_in_zip()) {
                renames.remove(static_cast<zip_uint64_t>(target->id()));
            }
            refused = renames.apply();
            // Nothing above lets two entries that libzip takes for one name
            // into the move, but libzip may still refuse to put a name back
            // for want of memory.
            renames.forEachStranded([data](const std::string &name) {
                data->entryAstray(name, "could not take back its name after a refused move");
            });
        } catch (const std::bad_alloc &) {
            return -ENOMEM;
        }

        if (refused == ZIP_ER_RDONLY) {
            // An archive opened read-only refuses every change, and nothing
            // of such a mount is saved: the nodes move in the tree alone,
            // but a target with an entry leaves the tree and stops the move.
            if (target != nullptr) {
                const int removed = data->removeNode(target);
                if (removed != 0) {
                    return -removed;
                }
            }
        } else if (refused != 0) {
            return refusal(refused);
        } else if (target != nullptr) {
            // Whatever kind the source is, an empty directory or a
            // non-directory in the way goes; its entry went already.
            data->dropNode(target);
        }

        try {
            // Parents come before their children, so each descendant still
            // sits under the parent it had: it is re-keyed in place and
            // keeps its place in its parent's list. Nothing here allocates.
            for (Move &move : moves) {
                data->renameNode(move.node, std::move(move.newPath), false);
            }
            data->renameNode(source, std::move(sourcePath), true);
        } catch (...) {
            // The nodes handled so far keep their new paths.
            return -EIO;
        }
        return 0;
    });
}

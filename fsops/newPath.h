// Whether a path made while mounted (a new node, or a node's new path after
// a rename) can come back from the archive. The name is stored as it is
// made, and the next mount reads it through OrvaneData::convertFileName: a
// path that rule refuses would make that mount refuse the whole archive,
// and a name longer than a listing shows would be stored but never listed.
// Such a path is refused when it is made, before anything changes, rather
// than answered 0 and lost. So is a name that libzip would take for the name
// of another entry (see tree/libzipNames.h): it would refuse it when the
// name reaches it, at once or at unmount. Nodes without an entry (new
// files, links, device nodes and FIFOs, and directories that only paths
// imply) count too: their names reach libzip at unmount, where the second
// of two that it takes as one would be refused and lost.
#ifndef ORVANE_FSOPS_NEWPATH_H_
#define ORVANE_FSOPS_NEWPATH_H_

#include <string>
#include <vector>

#include <zip.h>

#include "fsops/nameLength.h"

class FileNode;
class OrvaneData;

// What a rename frees: the source leaves oldPath with everything below it
// for newPath (both in index form), and the target in the way (null when
// none) goes. A new path of the move may take the name of any of these.
struct RenameScope {
    const FileNode *source;
    std::string oldPath;
    std::string newPath;
    const FileNode *target;
    // The indices of the archive entries of the source, what lies below
    // it and the target, sorted.
    std::vector<zip_int64_t> entries;

    // Whether node is the source, below it, or the target.
    bool owns(const FileNode *node) const;
};

// key is in index form (no leading '/'); isDir says whether the node at it
// is a directory. Returns 0, or -ENAMETOOLONG when the last component is
// longer than MAX_NAME_LENGTH bytes or the mount would refuse the path as
// an entry name. Throws std::bad_alloc.
int checkNewPath(const char *key, bool isDir);

// entryName is a path as the archive stores it: no leading '/', a
// directory's ending in '/'. Returns 0, or -ENAMETOOLONG when the mount
// would refuse it as an entry name; its components are not measured, so a
// descendant moved with its directory keeps whatever name it has. Throws
// std::bad_alloc.
int checkEntryName(const std::string &entryName);

// entryName as in checkEntryName. Returns 0, or -EEXIST when libzip would
// take it for the name of an archive entry, or for the path of a node
// without an entry, that the change does not free: a rename (when
// `rename` is given) frees the names of what it moves or replaces, but
// takes the new paths of all it moves, each of which must be free of the
// others too. Costs libzip's lookups and at most two in the index; for
// printable ASCII libzip's lookups alone. Throws std::bad_alloc.
int checkNameFree(OrvaneData &data, const std::string &entryName,
                  const RenameScope *rename = nullptr);

// node is one that a move renames and that has an archive entry. An archive
// may hold two entries whose names libzip takes as one ("caf\x82" and
// "café" stored with the UTF-8 flag), and libzip opens it, keeping one of
// them in its table of names. Renaming either drops that name for both, so
// libzip would no longer refuse a name it takes for the entry that stays;
// and of two such entries in one move, only one could take back its name
// if libzip refused the move. Returns 0, or -EEXIST when another entry
// than `target` (the one that the move replaces, null when none) has a
// name that libzip takes for node's. Costs what LibzipNames::otherSpelling
// costs, a lookup in the index and, when a node has the other name, two
// names from libzip; nothing for printable ASCII. Throws std::bad_alloc.
int checkEntryAlone(OrvaneData &data, const FileNode *node, const FileNode *target);

#endif  // ORVANE_FSOPS_NEWPATH_H_

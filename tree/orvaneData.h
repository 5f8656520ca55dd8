// One mounted archive: the root node, the path index through which every
// request finds its node, the libzip handle, and what the mount recorded.
//
// Ownership: the object owns every FileNode reachable through `files`; a key
// is the node's own full_name characters, never a copy, so a node's path
// changes only inside renameNode and a node is deleted only after its key
// has left the index (or by the destructor, when nothing searches any more).
//
// Threads: none of its own, no locks; callers use it from one thread.
#ifndef ORVANE_TREE_ORVANEDATA_H_
#define ORVANE_TREE_ORVANEDATA_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <zip.h>

#include "tree/archiveFile.h"
#include "tree/libzipNames.h"
#include "tree/ltstr.h"

class FileNode;

class OrvaneData {
public:
    typedef std::map<const char *, FileNode *, ltstr> filemap_type;

    // Stores the handle and copies archiveName and cwd. Throws
    // std::bad_alloc. `root` stays null until build_tree.
    OrvaneData(const char *archiveName, struct zip *archive, const char *cwd, bool alwaysNtfsTimes);
    OrvaneData(const OrvaneData &) = delete;
    OrvaneData &operator=(const OrvaneData &) = delete;
    // Closes the archive (see close) unless that was done, then deletes
    // every node.
    ~OrvaneData();

    // The node of a path without leading '/' ("" is the root; a trailing
    // '/' is ignored), or null. Allocates nothing.
    FileNode *find(const char *fname) const;
    // The node named by node's parent path, or null. Throws std::bad_alloc.
    FileNode *findParent(const FileNode *node) const;

    // REQUIRES: node's parent path is in the index, node's key is not.
    // Links the node last under its parent, gives the parent the node's
    // change time and enters the node. Throws std::bad_alloc, and then
    // leaves the index and the tree as they were.
    void insertNode(FileNode *node);
    // REQUIRES: node is not the root and has no children. Unlinks, unindexes
    // and deletes the node; an archive entry behind it is deleted at once.
    // Returns 0, or ENOENT (positive) when libzip refuses the deletion; the
    // node is gone either way.
    int removeNode(FileNode *node);
    // As removeNode, for a node whose archive entry the caller has deleted
    // already (or that has none): touches no entry. Does not fail.
    void dropNode(FileNode *node);
    // REQUIRES: node is not the root; no other node holds newName's key;
    // without reparent, newName's parent path names the current parent.
    // Throws std::bad_alloc before anything changed, so the node then keeps
    // its old path, its index entry and its place in its parent's list.
    void renameNode(FileNode *node, const char *newName, bool reparent);
    // As above with a path the caller built: allocates nothing (unless the
    // node is missing from its parent's list), so a caller that moves many
    // nodes can build every path first and then move them all or none.
    void renameNode(FileNode *node, std::string &&newPath, bool reparent);
    // Every node but the root.
    size_t numFiles() const;

    // Mode and hard-link mark of entry `id` from its host system and
    // external-attributes word; `name` is its stored name (a trailing '/'
    // makes a directory). A stored file type that is none of the seven
    // counts as a regular file, as no type does. Does not fail.
    mode_t getEntryAttributes(zip_uint64_t id, const char *name, bool &isHardlink);
    // Throws std::runtime_error for an empty name and for one holding "//".
    static void validateFileName(const char *fname);
    // Validates a stored entry name and turns it into a tree path in
    // `converted`; with needPrefix every path goes below "ROOT", "UP"... or
    // "CUR". Throws std::runtime_error with the reason; a tree path of
    // PATH_MAX bytes or more is a bad name, quoted by its first 255 bytes.
    // REQUIRES: needPrefix when readonly and fname starts with "/" or "../".
    static void convertFileName(const char *fname, bool readonly, bool needPrefix,
                                std::string &converted);

    // Hands every change to libzip, visiting the index in order: for each
    // changed node its contents, then its extra fields and external
    // attributes, then its comment; of the root only the archive comment. An
    // implied directory becomes an entry when its metadata or its comment
    // changed, but stays implied, unreported, when only its children changed
    // and libzip takes its name for another entry's (the callbacks refuse
    // every other change of such a directory). A node that cannot be saved
    // (libzip refuses, memory runs out) is reported in one line on standard
    // error and the others are saved all the same. Returns whether every
    // change was handed over. Nothing reaches the archive file before close,
    // and no request may change the tree in between.
    bool save();

    // Ends the archive handle: enters the working directory of the mount
    // again (cwdFd, else cwd; else $TMP, else "/tmp"), because libzip
    // resolves a relative archive path when it writes an archive opened by
    // name, and closes the archive, during which libzip writes the new
    // archive and pulls new contents from the nodes' buffers (which
    // therefore still exist). Where the mount holds the archive's file
    // (`file`), the new archive is made in the held directory with the old
    // one's rights and lock, put on disk, and only then put at the
    // archive's name, where that still leads to the held file (or to
    // nothing); the lock is released afterwards (removing the empty file
    // made for a new archive that got no entry). Returns whether the
    // archive file holds everything handed to libzip. When it cannot be
    // written (or another file took the place of the empty file that a
    // new archive started from, which writing would replace), one line on
    // standard error names the archive and the reason, the file at the path
    // is left as it was and the changes are lost; when another file has
    // taken the archive's name, that file stays and the line names where
    // the mount's archive is kept instead. An archive left without entries
    // is removed by libzip; when its comment was set during the mount, that
    // comment is lost, which one line says too. A right that cannot be
    // given to the new archive (an owner that a user may not give away) is
    // reported in one line each, but the archive counts as written; a
    // directory that cannot be put on disk after the new archive took the
    // name is reported, and the archive counts as not written. When an
    // entry went astray (entryAstray), the archive is not written at all:
    // one line for each such entry names it and says that the file is left
    // as it was, without any change of the mount. `archive` is null
    // afterwards.
    // REQUIRES: not closed yet.
    bool close();

    // Records that libzip holds entry `entryName` (as it is stored, a
    // directory's ending in '/') otherwise than the mount shows it, since a
    // change that libzip refused could not be undone in full: the entry is
    // stranded under a name aside (see EntryRenames), or it is the entry of
    // a directory that mkdir could not make and that libzip would not
    // delete again. `what` says which, in a few words after the name, and
    // must outlive the object. Written, the archive would hold that entry
    // so, and the mount's other entries might not take their names back
    // either; so close leaves the file as it was. Does not fail: should the
    // name not be kept for want of memory, close reports an entry without
    // its name.
    void entryAstray(const std::string &entryName, const char *what) noexcept;
    // As above for the entry at `path` (in index form), a directory's when
    // dir, whose name is built here.
    void entryAstray(const char *path, bool dir, const char *what) noexcept;

    // Fills the index from the archive: the root, every entry, hard links
    // (read-only mounts only), implied directories, parent links. Throws
    // std::runtime_error for an archive it refuses and std::bad_alloc; what
    // was entered so far stays owned by the object. Never changes the
    // archive.
    void build_tree(bool readonly);

    FileNode *root;
    filemap_type files;
    struct zip *archive;
    // Asks libzip which entries it takes a new name for; one for the
    // mount, since it keeps what it needs for that between requests.
    LibzipNames libzipNames;
    // As the host gave it; names the archive in the close's message.
    std::string archiveName;
    std::string cwd;
    // The working directory at mount, held (O_PATH) where the mount entry
    // opened it, else -1: statfs and close use it instead of cwd, which
    // names whatever the path leads to by then. Closed by the destructor.
    int cwdFd = -1;
    bool alwaysNtfsTimes;
    // Starts the lines that the save and the close print; the mount entry
    // sets the host's program name.
    std::string programName = "liborvane";
    // The archive's file as the mount entry opened it, which libzip reads
    // and writes through; null where the archive was opened by name.
    std::unique_ptr<ArchiveFile> file;

private:
    // Reports what the save's new archive did not get of the old one's
    // rights (one line each; the archive counts as written) and a
    // directory that could not be put on disk after the new archive took
    // the name (one line; false then).
    bool reportReplacement(const ArchiveFile &held) const;
    // Whether closing the archive now would remove it (no entry is left)
    // together with an archive comment set during the mount.
    bool archiveCommentLost();
    // origNames is null when the archive holds no hard-link entry: then no
    // name is ever looked up in it.
    void attachNode(zip_int64_t id, const char *name, mode_t mode, bool readonly, bool needPrefix,
                    filemap_type *origNames);
    // False when the entry is to be attached as an ordinary node instead;
    // true when it was attached as a hard link or is to be left out.
    bool attachHardlink(zip_int64_t id, const char *name, mode_t mode, bool readonly,
                        bool needPrefix, filemap_type &origNames);
    void connectNodeToTree(FileNode *node);
    // Enters node under its own name; on failure deletes it, so a node is
    // never left owned by nobody.
    void enterNode(FileNode *node);
    // The node of node's parent path, found through pathBuffer.
    FileNode *findParentWhileBuilding(const FileNode *node);

    // Converted names and parent paths while the tree is built: one buffer
    // for all entries instead of a new string for each.
    std::string pathBuffer;

    // What entryAstray recorded: whether any entry went astray, and those
    // whose names could be kept, with what became of each.
    bool astray = false;
    std::vector<std::pair<std::string, const char *>> astrayEntries;
};

#endif  // ORVANE_TREE_ORVANEDATA_H_

// One path of the mounted tree: the root, a directory, a regular file, a
// symbolic link, a device node, a FIFO, a socket or a hard link. The node
// holds what belongs to the path (entry index, path and base name, comment,
// parent and children); what belongs to the file lives in a DataNode shared
// by every hard link to it, and the node forwards to it.
//
// Paths: full_name has no leading "/". A trailing "/" given to a factory or
// to rename is overwritten in place with a NUL byte and the string keeps its
// length, so every user must read full_name as a NUL-terminated string
// (full_name.c_str()), never by size(). name points into full_name just
// after its last "/". The root's path and base name are empty.
//
// Comments: a comment read from the archive (raw bytes) stays in libzip's
// memory and is never freed here; it is valid while the archive is open. A
// comment set through setComment is an owned array of exactly its length,
// without a terminating NUL. commentChanged also marks that the node owns
// the array. An empty comment, or one whose first byte is 0, counts as none.
//
// Ownership: the archive index owns every node, keys it by the address of
// full_name's characters, links parent and children, and deletes it. Nodes
// are neither copied nor moved (name points into full_name).
//
// Out of memory: the factories return null and leave nothing allocated.
#ifndef ORVANE_TREE_FILENODE_H_
#define ORVANE_TREE_FILENODE_H_

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include <zip.h>

#include "tree/dataNode.h"

class FileNode {
public:
    // The root; its comment is the archive comment.
    __attribute__((visibility("default"))) static const zip_int64_t ROOT_NODE_INDEX = -1;
    // A file, symbolic link, device node or FIFO made while mounted, until
    // its contents are added to the archive at unmount.
    __attribute__((visibility("default"))) static const zip_int64_t NEW_NODE_INDEX = -2;
    // A directory implied by deeper paths, until the write-back adds it.
    // Deliberately the same value as NEW_NODE_INDEX.
    __attribute__((visibility("default"))) static const zip_int64_t TMP_DIR_INDEX = -2;

    // mode carries the file type; owner, group and device as given.
    static FileNode *createFile(struct zip *zip, const char *path, uid_t owner, gid_t group,
                                mode_t mode, dev_t dev);
    // Mode 0120777, owner and group as given.
    static FileNode *createSymlink(struct zip *zip, const char *path, uid_t owner, gid_t group);
    // Mode 040755, owner 0, group 0, metadata not marked changed.
    static FileNode *createIntermediateDir(struct zip *zip, const char *path);
    // A directory made with mkdir, whose entry libzip added as `id`.
    // REQUIRES: id >= 0.
    static FileNode *createDir(struct zip *zip, const char *path, zip_int64_t id, uid_t owner,
                               gid_t group, mode_t mode);
    // Empty path, ROOT_NODE_INDEX, mode 040755, the archive comment.
    static FileNode *createRootNode(struct zip *zip);
    // An ordinary archive entry. REQUIRES: id >= 0.
    static FileNode *createNodeForZipEntry(struct zip *zip, const char *path, zip_int64_t id,
                                           mode_t mode);
    // A hard-link entry `id` sharing target's DataNode; its comment is its
    // own entry's. REQUIRES: id >= 0, target != NULL.
    static FileNode *createHardlink(struct zip *zip, const char *path, zip_int64_t id,
                                    FileNode *target);

    FileNode(const FileNode &) = delete;
    FileNode &operator=(const FileNode &) = delete;
    ~FileNode();

    void appendChild(FileNode *child);
    // Removes every occurrence; a node that is not a child changes nothing.
    void detachChild(FileNode *child);

    // Gives the node a new path and sets its change time to now (without
    // marking the metadata changed). Throws std::bad_alloc when the path
    // cannot be stored; the node then keeps its old path.
    void rename(const char *path);
    // As above with a path built by the caller, so that nothing can fail
    // once the node's key has left the path index.
    void rename(std::string &&path) noexcept;

    // The characters of full_name before the "/" that precedes name; empty
    // for a top-level node and for the root. Throws std::bad_alloc.
    std::string getParentName() const;

    const char *getComment() const { return comment; }
    bool hasComment() const { return comment != NULL; }
    zip_uint16_t getCommentLength() const { return commentLen; }
    bool isCommentChanged() const { return commentChanged; }
    // An owned copy of length bytes of value (also 0 bytes), or no comment
    // when value is null; marks the comment changed. False, with the node
    // unchanged, when the copy cannot be allocated.
    bool setComment(const char *value, zip_uint16_t length);

    zip_int64_t id() const { return _id; }
    void set_id(zip_int64_t id) { _id = id; }
    bool present_in_zip() const { return _id >= 0; }
    // Also true for a new file until its contents are added (same value).
    bool isTemporaryDir() const { return _id == TMP_DIR_INDEX; }
    // The shared DataNode; the same address for every hard link, which is
    // why it serves as the inode number.
    DataNode *data() const { return _data.get(); }
    bool isChanged() const { return _data->isChanged(); }
    bool isMetadataChanged() const { return _data->isMetadataChanged(); }
    bool isOwnMetadataChanged() const { return _data->isOwnMetadataChanged(); }

    // Forwarders to the shared DataNode; results unchanged.
    int open() { return _data->open(zip); }
    int read(char *buf, size_t size, size_t offset) { return _data->read(buf, size, offset); }
    int write(const char *buf, size_t size, size_t offset) {
        return _data->write(buf, size, offset);
    }
    int close() { return _data->close(); }
    int truncate(size_t offset);
    zip_uint64_t size() const { return _data->size(); }
    bool is_dir() const { return (_data->mode() & S_IFMT) == S_IFDIR; }
    mode_t mode() const { return _data->mode(); }
    uid_t uid() const { return _data->uid(); }
    gid_t gid() const { return _data->gid(); }
    dev_t device() const { return _data->device(); }
    struct timespec atime() const {
        return _data->atime();
    }
    struct timespec mtime() const {
        return _data->mtime();
    }
    struct timespec ctime() const {
        return _data->ctime();
    }
    void chmod(mode_t mode) { _data->chmod(mode); }
    void setUid(uid_t uid) { _data->setUid(uid); }
    void setGid(gid_t gid) { _data->setGid(gid); }
    void setTimes(const struct timespec &atime, const struct timespec &mtime) {
        _data->setTimes(atime, mtime);
    }
    void setCTime(const struct timespec &ctime) { _data->setCTime(ctime); }

    // Write-back at unmount (writeBack.cc, entryMetadata.cc).
    //
    // Stores the contents of a non-directory whose contents changed: a new
    // node is added under full_name and receives its entry index here.
    // 0 or -ENOMEM; throws std::bad_alloc. REQUIRES: !is_dir().
    int save();
    // The extra fields, then the external-attributes word. libzip's 0 or
    // -1; the word is not written when a field was refused.
    // REQUIRES: the node has an entry (id() >= 0).
    int saveMetadata(bool alwaysNtfsTimes) const;
    // In each header, central first: drops the Unix and time fields
    // (0x5455, 0x000d, 0x5855, 0x7855, 0x7875) and the NTFS fields, keeps
    // every other field in place, and appends the node's own: 0x000d for a
    // device or FIFO (a device's central header gets nothing else), 0x5455,
    // 0x000a when the creation time is known or alwaysNtfsTimes is set (never
    // in a symbolic link's central header; an existing NTFS field is edited
    // so that its other attributes stay), and 0x7875. Stops at the first
    // field that libzip refuses and returns -1; what was deleted stays
    // deleted. Throws std::bad_alloc. REQUIRES: id() >= 0.
    int updateExtraFields(bool alwaysNtfsTimes) const;
    // Host system UNIX; the mode in the upper half, MS-DOS attributes in the
    // lower: 0x10 directory, 0x02 name begins with a dot, 0x01 no owner
    // write permission. libzip's 0 or -1. REQUIRES: id() >= 0.
    int updateExternalAttributes() const;
    // The archive comment for the root, else the entry comment; a node
    // without a comment removes the stored one. libzip's 0 or -1, or
    // NAMES_ASTRAY when the entry renamed while mounted, or another that
    // had to make way, was left under another name than the mount shows.
    int saveComment() const;
    // See saveComment.
    static const int NAMES_ASTRAY = -2;

private:
    FileNode(struct zip *zip, const char *path, zip_int64_t id, std::shared_ptr<DataNode> data);

    // Cuts a trailing "/" in place and points name at the base name.
    // REQUIRES: full_name not empty.
    void parse_name();
    // The entry's comment, raw, kept in libzip's memory.
    void readComment();

    zip_int64_t _id;
    std::shared_ptr<DataNode> _data;
    struct zip *zip;
    const char *comment;
    zip_uint16_t commentLen;
    bool commentChanged;

public:
    // Read by the archive index, the write-back and the callbacks; parent
    // and children are maintained by the archive index only.
    const char *name;
    std::string full_name;
    std::list<FileNode *> children;
    FileNode *parent;
};

#endif  // ORVANE_TREE_FILENODE_H_

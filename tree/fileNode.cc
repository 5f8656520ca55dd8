/*
 * Builds and changes the tree nodes that stand for the archive's paths. Each factory pairs a node
 * with a DataNode: a new one for created paths and entries, the target's own for a hard link. It
 * catches std::bad_alloc and returns null. parse_name fixes the base-name pointer after every
 * construction or rename, and readComment or createRootNode load comments that stay in libzip's
 * memory. setComment replaces them with owned arrays that the destructor frees.
 */
#include "tree/fileNode.h"

#include <assert.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <utility>

// Out-of-class definitions of the in-class-initialized constants, so that they have storage when
// bound to a reference or taken by address.
const zip_int64_t FileNode::ROOT_NODE_INDEX;
const zip_int64_t FileNode::NEW_NODE_INDEX;
const zip_int64_t FileNode::TMP_DIR_INDEX;

FileNode::FileNode(struct zip *zip, const char *path, zip_int64_t id,
                   std::shared_ptr<DataNode> data)
    : _id(id),
      _data(std::move(data)),
      zip(zip),
      comment(NULL),
      commentLen(0),
      commentChanged(true),
      name(NULL),
      full_name(path),
      children(),
      parent(NULL) {}

FileNode::~FileNode() {
    // Only an array made by setComment is owned; a comment read from the archive belongs to libzip
    // and must not be deleted.
    if (commentChanged && comment != NULL) {
        delete[] comment;
    }
}

// Each factory makes the DataNode first and the FileNode second; when an
// allocation fails, the local shared_ptr and the new-expression release what
// was made on the way out, and the caller sees null.

FileNode *FileNode::createFile(struct zip *zip, const char *path, uid_t owner, gid_t group,
                               mode_t mode, dev_t dev) {
    try {
        std::shared_ptr<DataNode> data = DataNode::createNew(mode, owner, group, dev);
        FileNode *n = new FileNode(zip, path, NEW_NODE_INDEX, std::move(data));
        n->parse_name();
        return n;
    } catch (const std::bad_alloc &) {
        return NULL;
    }
}

FileNode *FileNode::createSymlink(struct zip *zip, const char *path, uid_t owner, gid_t group) {
    try {
        std::shared_ptr<DataNode> data = DataNode::createNew(S_IFLNK | 0777, owner, group, 0);
        FileNode *n = new FileNode(zip, path, NEW_NODE_INDEX, std::move(data));
        n->parse_name();
        return n;
    } catch (const std::bad_alloc &) {
        return NULL;
    }
}

FileNode *FileNode::createIntermediateDir(struct zip *zip, const char *path) {
    try {
        std::shared_ptr<DataNode> data = DataNode::createTmpDir(S_IFDIR | 0755, 0, 0, 0);
        FileNode *n = new FileNode(zip, path, TMP_DIR_INDEX, std::move(data));
        // Cleared so that the write-back does not treat this implied directory's missing comment
        // as a change.
        n->commentChanged = false;
        n->parse_name();
        return n;
    } catch (const std::bad_alloc &) {
        return NULL;
    }
}

FileNode *FileNode::createDir(struct zip *zip, const char *path, zip_int64_t id, uid_t owner,
                              gid_t group, mode_t mode) {
    assert(id >= 0);
    try {
        std::shared_ptr<DataNode> data = DataNode::createNew(mode | S_IFDIR, owner, group, 0);
        FileNode *n = new FileNode(zip, path, id, std::move(data));
        n->commentChanged = false;
        n->parse_name();
        return n;
    } catch (const std::bad_alloc &) {
        return NULL;
    }
}

FileNode *FileNode::createRootNode(struct zip *zip) {
    try {
        std::shared_ptr<DataNode> data = DataNode::createNew(S_IFDIR | 0755, 0, 0, 0);
        FileNode *n = new FileNode(zip, "", ROOT_NODE_INDEX, std::move(data));
        // The root never goes through parse_name, whose assertion forbids an empty path; name is
        // the empty string itself.
        n->name = n->full_name.c_str();

        // Raw bytes: the comment is handed back as stored, never converted.
        int len = 0;
        n->comment = zip_get_archive_comment(zip, &len, ZIP_FL_ENC_RAW);
        n->commentChanged = false;
        // A negative length is libzip's failure, so no comment is kept.
        if (len < 0) {
            n->comment = NULL;
        } else {
            n->commentLen = static_cast<zip_uint16_t>(len);
        }
        // A comment whose first byte is 0 counts as none, as for entries.
        if (n->comment == NULL || n->comment[0] == '\0') {
            n->comment = NULL;
            n->commentLen = 0;
        }
        return n;
    } catch (const std::bad_alloc &) {
        return NULL;
    }
}

FileNode *FileNode::createNodeForZipEntry(struct zip *zip, const char *path, zip_int64_t id,
                                          mode_t mode) {
    assert(id >= 0);
    try {
        std::shared_ptr<DataNode> data =
            DataNode::createExisting(zip, static_cast<zip_uint64_t>(id), mode);
        FileNode *n = new FileNode(zip, path, id, std::move(data));
        n->parse_name();
        n->readComment();
        return n;
    } catch (const std::bad_alloc &) {
        return NULL;
    }
}

FileNode *FileNode::createHardlink(struct zip *zip, const char *path, zip_int64_t id,
                                   FileNode *target) {
    assert(id >= 0);
    try {
        // No DataNode is made: the new node shares target's, so both paths show the same contents
        // and metadata.
        FileNode *n = new FileNode(zip, path, id, target->_data);
        n->parse_name();
        n->readComment();
        return n;
    } catch (const std::bad_alloc &) {
        return NULL;
    }
}

void FileNode::appendChild(FileNode *child) { children.push_back(child); }

void FileNode::detachChild(FileNode *child) { children.remove(child); }

void FileNode::rename(const char *path) {
    // The copy is made before anything changes, so a failed allocation
    // leaves the node with its old path.
    std::string newName(path);
    rename(std::move(newName));
}

void FileNode::rename(std::string &&path) noexcept {
    full_name = std::move(path);
    _data->touchCTime();
    parse_name();
}

std::string FileNode::getParentName() const {
    const char *start = full_name.c_str();
    // For "a/b/c", name is at offset 4 and the result is the first 4 - 1 - 0 = 3 bytes, "a/b". A
    // top-level node has name at start and gets an empty string.
    if (name > start) {
        return std::string(start, static_cast<size_t>(name - 1 - start));
    }
    return std::string();
}

void FileNode::parse_name() {
    assert(!full_name.empty());
    // Read as a NUL-terminated string: a "/" cut earlier leaves a NUL inside
    // the stored string.
    char *start = &full_name[0];
    // For "dir/sub/": scanBack stops at the '/' at offset 7. That '/' is cut because the next byte
    // is NUL, and the second scan stops at offset 3, so name is "sub".
    char *pos = start + strlen(start);
    auto scanBack = [start](char *p) {
        while (p > start && *p != '/') {
            --p;
        }
        return p;
    };
    pos = scanBack(pos);
    if (*pos == '/' && pos[1] == '\0') {
        // A trailing "/" marks a directory; it is cut in place so that the
        // characters the path index keys on do not move.
        *pos = '\0';
        pos = scanBack(pos);
    }
    // With no '/' at all, the scan ends at start, which is itself the base name.
    name = (*pos == '/') ? pos + 1 : pos;
}

void FileNode::readComment() {
    zip_uint32_t len = 0;
    comment = zip_file_get_comment(zip, static_cast<zip_uint64_t>(_id), &len, ZIP_FL_ENC_RAW);
    commentChanged = false;
    // The length is narrowed to 16 bits to fit commentLen.
    commentLen = static_cast<zip_uint16_t>(len);
    if (comment == NULL || comment[0] == '\0') {
        comment = NULL;
        commentLen = 0;
    }
}

bool FileNode::setComment(const char *value, zip_uint16_t length) {
    char *copy = NULL;
    if (value != NULL) {
        // Also for 0 bytes: a comment that exists but is empty.
        copy = new (std::nothrow) char[length];
        if (copy == NULL) {
            return false;
        }
        memcpy(copy, value, length);
    }
    // The old comment is released only after the copy succeeded, so a failed allocation leaves the
    // node as it was.
    if (commentChanged && comment != NULL) {
        delete[] comment;
    }
    comment = copy;
    commentLen = (value != NULL) ? length : 0;
    commentChanged = true;
    return true;
}

int FileNode::truncate(size_t offset) {
    assert(_data);
    return _data->truncate(offset);
}

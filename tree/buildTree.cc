// Building the tree of one mount from the freshly opened archive: ordinary
// entries first, hard links second (a hard link may name an entry that comes
// after it), then every node is linked to its parent, implied directories
// being made on the way. The archive itself is only read.
#include <sys/stat.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "extrafield/extraField.h"
#include "extrafield/fieldIds.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

void OrvaneData::enterNode(FileNode *node) {
    try {
        files.insert(std::make_pair(node->full_name.c_str(), node));
    } catch (...) {
        delete node;
        throw;
    }
}

void OrvaneData::build_tree(bool readonly) {
    FileNode *rootNode = FileNode::createRootNode(archive);
    if (rootNode == NULL) {
        throw std::bad_alloc();
    }
    rootNode->parent = NULL;
    enterNode(rootNode);
    root = rootNode;

    zip_int64_t count = zip_get_num_entries(archive, 0);

    // A read-only mount shows absolute and "../" names below prefix
    // directories; once one needs a prefix, all get one, so that no name
    // can clash with a prefix directory.
    bool needPrefix = false;
    // Hard-link targets are looked up by stored name. Without hard links
    // nothing is ever looked up, and the map of stored names would cost an
    // allocation per entry for nothing.
    bool hasHardlinks = false;
    bool isHardlink;
    for (zip_int64_t i = 0; i < count && !(hasHardlinks && (needPrefix || !readonly)); ++i) {
        zip_uint64_t id = static_cast<zip_uint64_t>(i);
        const char *name = zip_get_name(archive, id, ZIP_FL_ENC_RAW);
        if (readonly && !needPrefix) {
            needPrefix = name[0] == '/' || std::strncmp(name, "../", 3) == 0;
        }
        if (!hasHardlinks) {
            getEntryAttributes(id, name, isHardlink);
            hasHardlinks = isHardlink;
        }
    }

    // Stored name to node, for finding hard-link targets by the name that
    // the link's field gives. The keys are libzip's own strings, valid while
    // the archive is open.
    filemap_type origNames;
    filemap_type *names = hasHardlinks ? &origNames : NULL;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_uint64_t id = static_cast<zip_uint64_t>(i);
        const char *name = zip_get_name(archive, id, ZIP_FL_ENC_RAW);
        mode_t mode = getEntryAttributes(id, name, isHardlink);
        if (!isHardlink) {
            attachNode(i, name, mode, readonly, needPrefix, names);
        }
    }
    for (zip_int64_t i = 0; i < count && hasHardlinks; ++i) {
        zip_uint64_t id = static_cast<zip_uint64_t>(i);
        const char *name = zip_get_name(archive, id, ZIP_FL_ENC_RAW);
        mode_t mode = getEntryAttributes(id, name, isHardlink);
        if (!isHardlink) {
            continue;
        }
        if (!attachHardlink(i, name, mode, readonly, needPrefix, origNames)) {
            attachNode(i, name, mode, readonly, needPrefix, &origNames);
        } else if (!readonly) {
            // A shared DataNode cannot be written back as two entries.
            throw std::runtime_error("hard links are supported only in read-only mode");
        }
    }

    // Implied directories entered during the walk are ancestors of the node
    // being connected and sort before it, so the walk meets each node that
    // was there when it began exactly once, and no other.
    for (filemap_type::iterator it = files.begin(); it != files.end(); ++it) {
        if (it->second != root) {
            connectNodeToTree(it->second);
        }
    }
    std::string().swap(pathBuffer);
}

void OrvaneData::attachNode(zip_int64_t id, const char *name, mode_t mode, bool readonly,
                            bool needPrefix, filemap_type *origNames) {
    convertFileName(name, readonly, needPrefix, pathBuffer);
    if (files.find(pathBuffer.c_str()) != files.end()) {
        throw std::runtime_error("duplicate file names");
    }
    FileNode *node = FileNode::createNodeForZipEntry(archive, pathBuffer.c_str(), id, mode);
    if (node == NULL) {
        throw std::bad_alloc();
    }
    if (alwaysNtfsTimes) {
        // Times set while mounted are then kept as the NTFS field gives them.
        node->data()->forceNtfsTimes();
    }
    enterNode(node);
    if (origNames != NULL) {
        origNames->insert(std::make_pair(name, node));
    }
}

bool OrvaneData::attachHardlink(zip_int64_t id, const char *name, mode_t mode, bool readonly,
                                bool needPrefix, filemap_type &origNames) {
    zip_uint64_t index = static_cast<zip_uint64_t>(id);
    zip_uint16_t len = 0;
    const zip_uint8_t *field = zip_file_extra_field_get_by_id(archive, index, FieldId::PKWARE_UNIX,
                                                              0, &len, ZIP_FL_CENTRAL);
    if (field == NULL) {
        field = zip_file_extra_field_get_by_id(archive, index, FieldId::PKWARE_UNIX, 0, &len,
                                               ZIP_FL_LOCAL);
    }
    if (field == NULL) {
        return false;
    }
    time_t mtime, atime;
    uid_t uid;
    gid_t gid;
    dev_t dev;
    const char *target = NULL;
    zip_uint16_t targetLen = 0;
    if (!ExtraField::parsePkWareUnixField(len, field, mode, mtime, atime, uid, gid, dev, target,
                                          targetLen)) {
        return false;
    }
    if (targetLen == 0) {
        return true;
    }
    std::string targetName(target, targetLen);
    filemap_type::const_iterator it = origNames.find(targetName.c_str());
    if (it == origNames.end()) {
        return true;
    }
    FileNode *found = it->second;
    if ((found->mode() & S_IFMT) != (mode & S_IFMT)) {
        // A symbolic link still has its own target in its contents.
        return S_ISLNK(mode) ? false : true;
    }

    convertFileName(name, readonly, needPrefix, pathBuffer);
    if (files.find(pathBuffer.c_str()) != files.end()) {
        throw std::runtime_error("duplicate file names");
    }
    FileNode *node = FileNode::createHardlink(archive, pathBuffer.c_str(), id, found);
    if (node == NULL) {
        throw std::bad_alloc();
    }
    enterNode(node);
    origNames.insert(std::make_pair(name, node));
    return true;
}

void OrvaneData::connectNodeToTree(FileNode *node) {
    // The archive chooses how deep a name goes, so the missing ancestors are
    // made bottom-up in a loop rather than by recursion. Each directory made
    // here is new and gets exactly one child, so every child list ends up in
    // the order that connecting top-down would give.
    FileNode *child = node;
    FileNode *parent = findParentWhileBuilding(child);
    while (parent == NULL) {
        // pathBuffer still holds the parent's path from the lookup.
        FileNode *dir = FileNode::createIntermediateDir(archive, pathBuffer.c_str());
        if (dir == NULL) {
            throw std::bad_alloc();
        }
        enterNode(dir);
        dir->appendChild(child);
        child->parent = dir;
        child = dir;
        parent = findParentWhileBuilding(child);
    }
    if (!parent->is_dir()) {
        throw std::runtime_error("bad archive structure");
    }
    parent->appendChild(child);
    child->parent = parent;
}

FileNode *OrvaneData::findParentWhileBuilding(const FileNode *node) {
    // As findParent, without a new string for every node.
    const char *path = node->full_name.c_str();
    const size_t length = node->name > path ? static_cast<size_t>(node->name - 1 - path) : 0;
    pathBuffer.assign(path, length);
    return find(pathBuffer.c_str());
}

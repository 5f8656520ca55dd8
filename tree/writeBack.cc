// Write-back at unmount: which parts of which nodes are handed to libzip,
// in which order. Removals, renames and new directories reached libzip while
// mounted; everything else of a read-write mount reaches it here. libzip
// keeps it all in memory and writes the archive file only when the archive
// is closed, right after the save.
#include "tree/orvaneData.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <new>
#include <string>

#include "tree/dataNode.h"
#include "tree/entryRenames.h"
#include "tree/fileNode.h"
#include "tree/libzipNames.h"

namespace {

// One line for a node whose changes did not all reach libzip.
void reportUnsaved(const OrvaneData &data, const FileNode *node, const char *reason) {
    if (node == data.root) {
        fprintf(stderr, "%s: cannot save the comment of ZIP archive %s: %s\n",
                data.programName.c_str(), data.archiveName.c_str(), reason);
    } else {
        fprintf(stderr, "%s: cannot save %s in ZIP archive %s: %s\n", data.programName.c_str(),
                node->full_name.c_str(), data.archiveName.c_str(), reason);
    }
}

// Whether an implied directory whose entry libzip just refused to add loses
// nothing without it. libzip refuses the name of a directory that it takes
// for another entry's (see LibzipNames), and the callbacks refuse every
// change of such a directory's own metadata and comment, and the leaving of
// its last child: it keeps its place through its children's paths, and its
// change time, which moved with its children, is kept in no field anyway.
bool keepsImplied(struct zip *za, const FileNode *node) {
    return zip_error_code_zip(zip_get_error(za)) == ZIP_ER_EXISTS &&
           !node->isOwnMetadataChanged() && !node->isCommentChanged() && !node->children.empty();
}

// Hands one node's changes to libzip: contents, then metadata, then comment;
// an entry that is in the archive already takes its comment first (see
// FileNode::saveComment). Reports the first failure; libzip's reason is
// printed at once, since the next failing call replaces its text. Returns
// whether every change was handed over. Throws std::bad_alloc.
bool saveNode(OrvaneData &data, FileNode *node) {
    struct zip *za = data.archive;
    bool reported = false;
    auto fail = [&]() {
        if (!reported) {
            reportUnsaved(data, node, zip_strerror(za));
            reported = true;
        }
    };

    // Entries left under other names than the mount shows keep the whole
    // archive from being written (see OrvaneData::entryAstray).
    auto saveComment = [&]() {
        const int saved = node->saveComment();
        if (saved == FileNode::NAMES_ASTRAY) {
            data.entryAstray(node->full_name.c_str(), node->is_dir(),
                             "could not take back its name after its comment was stored");
        }
        if (saved != 0) {
            fail();
        }
    };

    const bool commentFirst = node->isCommentChanged() && node->present_in_zip();
    if (commentFirst) {
        saveComment();
    }

    bool saveMetadata = node->isMetadataChanged();
    if (node->isChanged() && !node->is_dir()) {
        // Stored contents always bring their metadata along; contents that
        // could not be stored keep it back, and a new node then has no entry
        // to carry metadata or a comment.
        saveMetadata = node->save() == 0;
        if (!saveMetadata) {
            fail();
        }
    }
    // An implied directory has no entry to hold a comment: one whose only
    // change is its comment needs its entry as much as one whose metadata
    // changed.
    if (node->is_dir() && node->isTemporaryDir() && node->isCommentChanged()) {
        saveMetadata = true;
    }
    if (saveMetadata) {
        if (node->isTemporaryDir()) {
            // The path has no trailing slash; libzip adds it.
            zip_int64_t id = zip_dir_add(za, node->full_name.c_str(), 0);
            if (id < 0) {
                if (keepsImplied(za, node)) {
                    return !reported;
                }
                fail();
                return false;
            }
            node->set_id(id);
        }
        if (node->saveMetadata(data.alwaysNtfsTimes) != 0) {
            fail();
        }
    }
    if (!commentFirst && node->isCommentChanged() && node->present_in_zip()) {
        saveComment();
    }
    return !reported;
}

}  // namespace

bool OrvaneData::save() {
    bool allSaved = true;
    // Index order puts every directory before what lies below it.
    for (filemap_type::iterator it = files.begin(); it != files.end(); ++it) {
        FileNode *node = it->second;
        if (node == root) {
            // Of the root only the archive comment is stored.
            if (node->isCommentChanged() && node->saveComment() != 0) {
                reportUnsaved(*this, node, zip_strerror(archive));
                allSaved = false;
            }
            continue;
        }
        assert(node != NULL);
        try {
            allSaved = saveNode(*this, node) && allSaved;
        } catch (const std::bad_alloc &) {
            // What this node handed over so far stays; the others are still
            // saved and the archive is still closed.
            reportUnsaved(*this, node, "no enough memory");
            allSaved = false;
        }
    }
    return allSaved;
}

int FileNode::save() {
    assert(!is_dir());
    // _id by reference: a new node's entry index lands here.
    return _data->save(zip, full_name.c_str(), _id);
}

int DataNode::save(struct zip *zip, const char *full_name, zip_int64_t &index) {
    assert(zip != NULL);
    assert(full_name != NULL);
    assert(_buffer);
    return _buffer->saveToZip(_mtime.tv_sec, zip, full_name, _state == NodeState::CREATED, index);
}

int FileNode::saveComment() const {
    // The bytes go as the node holds them; no comment removes the stored one.
    if (_id == ROOT_NODE_INDEX) {
        return zip_set_archive_comment(zip, comment, commentLen);
    }
    const zip_uint64_t index = static_cast<zip_uint64_t>(_id);
    // libzip 1.7 frees the stored comment of an entry whose record it has
    // copied for another change when the comment is replaced, though the
    // original record still holds it: the close then frees it again and
    // crashes. So the comment must be the entry's first change. The save
    // sets it first; only a rename while mounted can come before, and the
    // entry takes its stored name back for the moment, which makes libzip
    // drop its copy, then its new name again after the comment.
    const char *stored = zip_get_name(zip, index, ZIP_FL_UNCHANGED | ZIP_FL_ENC_RAW);
    const char *current = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    if (stored == NULL || current == NULL || strcmp(stored, current) == 0) {
        return zip_file_set_comment(zip, index, comment, commentLen, 0);
    }
    // libzip frees the current name when the entry is renamed.
    const std::string storedName(stored);
    const std::string renamed(current);
    // Entries that libzip takes the stored name for (another entry may have
    // taken it since, in these bytes or in another encoding) step aside
    // meanwhile, and the names go there and back all or none.
    EntryRenames there(zip);
    EntryRenames back(zip);
    there.rename(index, storedName);
    back.rename(index, renamed);
    LibzipNames names(zip);
    const std::array<zip_int64_t, 2> holders = names.holders(storedName.c_str());
    for (size_t i = 0; i < holders.size(); ++i) {
        const zip_int64_t holder = holders[i];
        if (holder < 0 || holder == _id || (i > 0 && holder == holders[0])) {
            continue;
        }
        const char *holderName =
            zip_get_name(zip, static_cast<zip_uint64_t>(holder), ZIP_FL_ENC_RAW);
        if (holderName == NULL) {
            return -1;
        }
        there.stepAside(static_cast<zip_uint64_t>(holder));
        back.rename(static_cast<zip_uint64_t>(holder), holderName);
    }
    if (there.apply() != 0) {
        return there.stranded() ? NAMES_ASTRAY : -1;
    }
    const int result = zip_file_set_comment(zip, index, comment, commentLen, 0);
    bool returned = false;
    try {
        returned = back.apply() == 0;
    } catch (const std::bad_alloc &) {
        // Thrown before anything changed.
    }
    // Put back or not, every entry has the name that `there` gave it, which
    // is not the one the mount shows.
    return returned ? result : NAMES_ASTRAY;
}

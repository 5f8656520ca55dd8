#include "tree/orvaneData.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <new>
#include <utility>

#include "tree/fileNode.h"

namespace {

// The node that FileNode gives as the parent of a node named `path`: one
// trailing '/' does not count, then everything before the last '/' ("" at
// top level). The path is cut in place for the lookup and restored, so
// nothing is allocated.
FileNode *findParentOf(const OrvaneData &data, std::string &path) {
    char *s = &path[0];
    size_t len = std::strlen(s);
    if (len > 0 && s[len - 1] == '/') {
        --len;
    }
    while (len > 0 && s[len - 1] != '/') {
        --len;
    }
    if (len == 0) {
        return data.find("");
    }
    s[len - 1] = '\0';
    FileNode *parent = data.find(s);
    s[len - 1] = '/';
    return parent;
}

}  // namespace

OrvaneData::OrvaneData(const char *archiveName, struct zip *archive, const char *cwd,
                       bool alwaysNtfsTimes)
    : root(NULL),
      files(),
      archive(archive),
      libzipNames(archive),
      archiveName(archiveName),
      cwd(cwd),
      alwaysNtfsTimes(alwaysNtfsTimes) {}

OrvaneData::~OrvaneData() {
    if (archive != NULL) {
        close();
    }
    if (cwdFd >= 0) {
        ::close(cwdFd);
    }
    for (filemap_type::iterator it = files.begin(); it != files.end(); ++it) {
        delete it->second;
    }
}

bool OrvaneData::close() {
    assert(archive != NULL);
    // libzip resolves a relative archive path against the working directory
    // when it writes the new file, so return to where the mount started:
    // the directory itself where the mount holds it, whatever its path
    // leads to by now.
    if (cwdFd >= 0 ? fchdir(cwdFd) != 0 : chdir(cwd.c_str()) != 0) {
        const char *tmp = getenv("TMP");
        if (tmp == NULL || chdir(tmp) != 0) {
            if (chdir("/tmp") != 0) {
                // Nothing is reported: the close below is tried regardless.
            }
        }
    }
    bool written = true;
    if (astray) {
        // libzip would write an entry under a name aside, or one that the
        // mount never showed: the old file stays whole instead.
        for (const auto &entry : astrayEntries) {
            fprintf(stderr,
                    "%s: cannot save ZIP archive %s: entry %s %s; the archive is left as it "
                    "was, without any change of this mount\n",
                    programName.c_str(), archiveName.c_str(), entry.first.c_str(), entry.second);
        }
        if (astrayEntries.empty()) {
            fprintf(stderr,
                    "%s: cannot save ZIP archive %s: an entry could not be put back after a "
                    "refused change; the archive is left as it was, without any change of this "
                    "mount\n",
                    programName.c_str(), archiveName.c_str());
        }
        zip_discard(archive);
        written = false;
    } else if (file && file->appeared()) {
        // Someone else's archive: closing would replace it with ours, or
        // remove it when ours has no entries. Without entries there was
        // nothing to write anyway.
        if (zip_get_num_entries(archive, 0) > 0) {
            fprintf(stderr,
                    "%s: cannot save ZIP archive %s: a file was made at its path while it was "
                    "mounted\n",
                    programName.c_str(), archiveName.c_str());
            written = false;
        }
        zip_discard(archive);
    } else {
        // Asked before the close, which frees what it looks at.
        const bool commentLost = archiveCommentLost();
        if (zip_close(archive) != 0) {
            // A failed close keeps the handle open; libzip leaves the
            // archive file as it was, and discarding frees the handle
            // without writing.
            if (file && !file->keptAs().empty()) {
                fprintf(stderr,
                        "%s: cannot save ZIP archive %s: another file has taken its name; the "
                        "archive of this mount is kept as %s\n",
                        programName.c_str(), archiveName.c_str(), file->keptAs().c_str());
            } else {
                fprintf(stderr, "%s: cannot save ZIP archive %s: %s\n", programName.c_str(),
                        archiveName.c_str(), zip_strerror(archive));
            }
            zip_discard(archive);
            written = false;
        } else {
            if (commentLost) {
                fprintf(stderr,
                        "%s: cannot save ZIP archive %s: an archive without entries is not "
                        "kept, and its comment went with it\n",
                        programName.c_str(), archiveName.c_str());
                written = false;
            }
            if (file) {
                written = reportReplacement(*file) && written;
            }
        }
    }
    archive = NULL;
    // Only now that libzip is done with it: the lock (on the new archive
    // once it took the old one's place) keeps another mount out until then.
    if (file) {
        file->unlock();
    }
    return written;
}

bool OrvaneData::reportReplacement(const ArchiveFile &held) const {
    for (const RightsProblem &problem : held.rightsProblems()) {
        fprintf(stderr, "%s: cannot keep %s of ZIP archive %s: %s%s\n", programName.c_str(),
                problem.what.c_str(), archiveName.c_str(), strerror(problem.error),
                problem.narrowed
                    ? "; its owning group is given no more than the ACL gave it, and named "
                      "users and groups nothing"
                    : "");
    }
    const char *why = held.syncProblem();
    if (why == NULL) {
        return true;
    }
    // In place, but it may not survive a crash of the system.
    fprintf(stderr,
            "%s: cannot save ZIP archive %s: the new archive took its name, but its directory "
            "could not be written to disk: %s\n",
            programName.c_str(), archiveName.c_str(), why);
    return false;
}

void OrvaneData::entryAstray(const std::string &entryName, const char *what) noexcept {
    astray = true;
    try {
        astrayEntries.emplace_back(entryName, what);
    } catch (const std::bad_alloc &) {
        // close still leaves the archive as it was, and says so.
    }
}

void OrvaneData::entryAstray(const char *path, bool dir, const char *what) noexcept {
    astray = true;
    try {
        std::string entryName(path);
        if (dir) {
            entryName += '/';
        }
        astrayEntries.emplace_back(std::move(entryName), what);
    } catch (const std::bad_alloc &) {
        // As above.
    }
}

bool OrvaneData::archiveCommentLost() {
    // libzip removes an archive that it closes with changes and without
    // entries. Its comment is lost then when it was changed to a text: a
    // comment removed or set back to what it was is no loss.
    int length = 0;
    const char *now = zip_get_archive_comment(archive, &length, ZIP_FL_ENC_RAW);
    if (now == NULL || length == 0) {
        return false;
    }
    int oldLength = 0;
    const char *old =
        zip_get_archive_comment(archive, &oldLength, ZIP_FL_ENC_RAW | ZIP_FL_UNCHANGED);
    if (old != NULL && oldLength == length && memcmp(old, now, static_cast<size_t>(length)) == 0) {
        return false;
    }
    // Entries deleted during the mount still count in the number of
    // entries; libzip names only the others.
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW) != NULL) {
            return false;
        }
    }
    return true;
}

FileNode *OrvaneData::find(const char *fname) const {
    filemap_type::const_iterator it = files.find(fname);
    return it == files.end() ? NULL : it->second;
}

FileNode *OrvaneData::findParent(const FileNode *node) const {
    return find(node->getParentName().c_str());
}

void OrvaneData::insertNode(FileNode *node) {
    FileNode *parent = findParent(node);
    assert(parent != NULL);
    assert(files.find(node->full_name.c_str()) == files.end());
    // Both allocations come before any other change, and the second undoes
    // the first, so running out of memory leaves no half-linked node.
    filemap_type::iterator it = files.insert(std::make_pair(node->full_name.c_str(), node)).first;
    try {
        parent->appendChild(node);
    } catch (...) {
        files.erase(it);
        throw;
    }
    node->parent = parent;
    parent->setCTime(node->ctime());
}

int OrvaneData::removeNode(FileNode *node) {
    assert(node != NULL);
    bool inArchive = node->present_in_zip();
    zip_int64_t id = node->id();
    dropNode(node);
    if (inArchive && zip_delete(archive, static_cast<zip_uint64_t>(id)) != 0) {
        return ENOENT;
    }
    return 0;
}

void OrvaneData::dropNode(FileNode *node) {
    assert(node != NULL);
    assert(node->parent != NULL);
    node->parent->detachChild(node);
    node->parent->setCTime(currentTime());
    files.erase(node->full_name.c_str());
    delete node;
}

void OrvaneData::renameNode(FileNode *node, const char *newName, bool reparent) {
    assert(newName != NULL);
    renameNode(node, std::string(newName), reparent);
}

void OrvaneData::renameNode(FileNode *node, std::string &&newPath, bool reparent) {
    assert(node != NULL);
    FileNode *parent1 = node->parent;
    assert(parent1 != NULL);

    // Nothing below allocates (but for a node missing from its parent's
    // list), so the node is never found half-moved.
    FileNode *parent2 = parent1;
    std::list<FileNode *>::iterator place = parent1->children.end();
    if (reparent) {
        parent2 = findParentOf(*this, newPath);
        assert(parent2 != NULL);
        place = std::find(parent1->children.begin(), parent1->children.end(), node);
    }
    filemap_type::const_iterator holder = files.find(newPath.c_str());
    // The callers remove a node that holds the new name first; two nodes
    // under one key would lose one of them from the index.
    assert(holder == files.end() || holder->second == node);
    (void)holder;

    filemap_type::node_type entry = files.extract(node->full_name.c_str());
    node->rename(std::move(newPath));
    if (!entry.empty()) {
        // Re-keying a map node needs no allocation.
        entry.key() = node->full_name.c_str();
        files.insert(std::move(entry));
    }

    if (reparent) {
        if (place != parent1->children.end()) {
            // Moving the list element needs no allocation either.
            parent2->children.splice(parent2->children.end(), parent1->children, place);
        } else {
            parent2->appendChild(node);
        }
        node->parent = parent2;
        if (parent2 != parent1) {
            struct timespec now = currentTime();
            parent1->setCTime(now);
            parent2->setCTime(now);
        }
    }
}

size_t OrvaneData::numFiles() const { return files.size() - 1; }

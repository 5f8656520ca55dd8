// The mount entry and the request context.
#include "fsops/orvane.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include "fsops/context.h"
#include "tree/archiveFile.h"
#include "tree/archiveSource.h"
#include "tree/descriptor.h"
#include "tree/orvaneData.h"

namespace {

// getcwd gets this many bytes, so the working directory's path may have at
// most 4095.
constexpr size_t CWD_BUFFER_SIZE = 4096;

// Why the archive at archivePath cannot be mounted for writing, or null when
// it can; `file` then holds its directory and the locked file (an empty
// file made for a new archive where there was none). Refused here rather
// than at unmount, where every change would be lost: a directory that is
// missing or cannot take the new file of a save, an archive or directory
// whose inode flags (or a sticky directory) forbid renaming over the
// archive, and an archive that another read-write mount holds, whose save
// would replace ours or ours its. The flags come first, so that no file is
// made in an append-only directory, where it could not be removed again.
// Throws std::bad_alloc.
const char *refusalForWriting(ArchiveFile &file, const char *archivePath) {
    int err = file.resolve(archivePath);
    if (err == 0) {
        err = file.checkDirectory();
    }
    if (err == 0) {
        const char *blocker = file.renameBlocker();
        if (blocker != nullptr) {
            return blocker;
        }
        err = file.lock();
        if (err == EWOULDBLOCK) {
            // Another read-write mount, or any process that may read the
            // archive and holds a lock on it.
            return "locked by another process";
        }
    }
    return err == 0 ? nullptr : strerror(err);
}

void printOpenError(const char *programName, const char *archivePath, zip_error_t &error) {
    fprintf(stderr, "%s: cannot open ZIP archive %s: %s\n", programName, archivePath,
            zip_error_strerror(&error));
}

// Opens the archive that `file` holds through libzip: 0 or libzip's error
// in `error`. A read-write mount takes an empty file for a new archive.
struct zip *openHeldArchive(ArchiveFile &file, bool readOnly, zip_error_t &error) {
    zip_source_t *source = ArchiveSource::create(file, !readOnly, &error);
    if (source == nullptr) {
        return nullptr;
    }
    struct zip *archive = zip_open_from_source(source, readOnly ? ZIP_RDONLY : 0, &error);
    if (archive == nullptr) {
        // Refused: the source is still ours.
        zip_source_free(source);
    }
    return archive;
}

}  // namespace

OrvaneData *initOrvane(const char *programName, const char *archivePath, bool readOnly,
                       bool alwaysNtfsTimes) {
    // Held until the OrvaneData has copied the directory; freed on every
    // return.
    std::unique_ptr<char[]> cwd;
    // libzip reads and writes through it, so it outlives the archive
    // handle on every path out of here.
    std::unique_ptr<ArchiveFile> file;
    struct zip *archive = nullptr;
    OrvaneData *data = nullptr;
    try {
        cwd.reset(new char[CWD_BUFFER_SIZE]);
        if (getcwd(cwd.get(), CWD_BUFFER_SIZE) == nullptr) {
            perror(nullptr);
            return nullptr;
        }
        // statfs and the end of the mount use the directory that the mount
        // started in, not whatever its path leads to by then; held here
        // until the OrvaneData takes it.
        Descriptor workingDirectory(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (workingDirectory.get() < 0) {
            perror(nullptr);
            return nullptr;
        }
        // The path is looked up here, once; the mount reads and writes
        // through the descriptors that come of it, wherever the path leads
        // afterwards.
        file.reset(new ArchiveFile);
        if (readOnly) {
            const int err = file->openForReading(archivePath);
            if (err != 0) {
                // In the words libzip has for a file it cannot open, or
                // for one that is not a regular file.
                zip_error_t error;
                zip_error_init(&error);
                if (err == ENOENT) {
                    zip_error_set(&error, ZIP_ER_NOENT, 0);
                } else if (err == EOPNOTSUPP) {
                    zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
                } else {
                    zip_error_set(&error, ZIP_ER_OPEN, err);
                }
                printOpenError(programName, archivePath, error);
                zip_error_fini(&error);
                return nullptr;
            }
        } else {
            const char *refusal = refusalForWriting(*file, archivePath);
            if (refusal != nullptr) {
                fprintf(stderr, "%s: cannot open ZIP archive %s: %s\n", programName, archivePath,
                        refusal);
                return nullptr;
            }
        }

        zip_error_t error;
        zip_error_init(&error);
        archive = openHeldArchive(*file, readOnly, error);
        if (archive == nullptr) {
            // The message shows the path as the user gave it.
            printOpenError(programName, archivePath, error);
            zip_error_fini(&error);
            return nullptr;
        }
        zip_error_fini(&error);

        data = new OrvaneData(archivePath, archive, cwd.get(), alwaysNtfsTimes);
        // From here on the archive belongs to data; deleting data closes it.
        archive = nullptr;
        cwd.reset();
        // Names the program in what the save at unmount reports.
        data->programName = programName;
        // Held until the archive is closed.
        data->file = std::move(file);
        data->cwdFd = workingDirectory.release();

        data->build_tree(readOnly);
        return data;
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: no enough memory\n", programName);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s: unable to open ZIP file: %s\n", programName, e.what());
    }
    // Nothing was changed through libzip, so neither way of closing writes
    // the archive file; a file made for a new archive is removed again when
    // the lock is released.
    delete data;
    if (archive != nullptr) {
        zip_discard(archive);
    }
    return nullptr;
}

void *orvane_init(struct fuse_conn_info *) { return fuse_get_context()->private_data; }

OrvaneData *get_data() { return static_cast<OrvaneData *>(fuse_get_context()->private_data); }

struct zip *get_zip() {
    return get_data()->archive;
}

FileNode *get_file_node(const char *path) { return get_data()->find(path); }

FileNode *get_path_node(const char *path) {
    if (path[0] == '\0') {
        return nullptr;
    }
    return get_file_node(path + 1);
}

void set_handle_node(struct fuse_file_info *fi, FileNode *node) {
    fi->fh = reinterpret_cast<uintptr_t>(node);
}

FileNode *get_handle_node(const struct fuse_file_info *fi) {
    return reinterpret_cast<FileNode *>(static_cast<uintptr_t>(fi->fh));
}

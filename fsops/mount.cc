// The mount entry and the request context.
#include "fsops/orvane.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include <unistd.h>
#include <zip.h>

#include "fsops/context.h"
#include "tree/orvaneData.h"

namespace {

// getcwd gets this many bytes, so the working directory's path may have at
// most 4095.
constexpr size_t CWD_BUFFER_SIZE = 4096;

// libzip keeps the path it is given and resolves a relative one only when it
// writes the archive at unmount, from whatever directory the process is in
// by then (a daemonised host has moved to "/", and if the recorded directory
// is gone the close runs from TMP or /tmp). Opening by the absolute path
// writes the archive where it was found.
std::string absoluteArchivePath(const char *cwd, const char *archivePath) {
    if (archivePath[0] == '/') {
        return archivePath;
    }
    std::string path(cwd);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += archivePath;
    return path;
}

void printOpenError(const char *programName, const char *archivePath, int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    fprintf(stderr, "%s: cannot open ZIP archive %s: %s\n", programName, archivePath,
            zip_error_strerror(&error));
    zip_error_fini(&error);
}

}  // namespace

OrvaneData *initOrvane(const char *programName, const char *archivePath, bool readOnly,
                       bool alwaysNtfsTimes) {
    // Held until the OrvaneData has copied the directory; freed on every
    // return.
    std::unique_ptr<char[]> cwd;
    struct zip *archive = nullptr;
    OrvaneData *data = nullptr;
    try {
        cwd.reset(new char[CWD_BUFFER_SIZE]);
        if (getcwd(cwd.get(), CWD_BUFFER_SIZE) == nullptr) {
            perror(nullptr);
            return nullptr;
        }
        const std::string openPath = absoluteArchivePath(cwd.get(), archivePath);

        int code = 0;
        archive = zip_open(openPath.c_str(), readOnly ? ZIP_RDONLY : ZIP_CREATE, &code);
        if (archive == nullptr) {
            // The message shows the path as the user gave it.
            printOpenError(programName, archivePath, code);
            return nullptr;
        }

        data = new OrvaneData(archivePath, archive, cwd.get(), alwaysNtfsTimes);
        // From here on the archive belongs to data; deleting data closes it.
        archive = nullptr;
        cwd.reset();
        // Names the program in what the save at unmount reports.
        data->programName = programName;

        data->build_tree(readOnly);
        return data;
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: no enough memory\n", programName);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s: unable to open ZIP file: %s\n", programName, e.what());
    }
    // Nothing was changed through libzip, so neither way of closing writes
    // the archive file.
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

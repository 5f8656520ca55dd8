// Fuzzes tree building and the read callbacks with arbitrary archives: the
// input is opened through libzip from memory, once read-only and once
// read-write, the tree is built, and then every node is looked at the way
// a mount would: attributes, listings, links read, contents opened, read to
// the end and closed.
//
// A refusal (an exception out of build_tree, an error from a callback) is
// fine; a crash, a sanitizer report, a leak, an answer the kernel would
// refuse, or memory far beyond what the archive really holds is a finding.
#include <limits.h>
#include <sanitizer/allocator_interface.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fsops/orvane.h"
#include "tests/fsops/requestContext.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

constexpr size_t MAX_NAME_LENGTH = 255;
constexpr uint64_t MAX_ST_SIZE = INT64_MAX;
constexpr size_t READ_SIZE = 65536;
// Memory the tree may take beyond a constant: nodes, their paths and the
// index grow with the central directory, and the implied directories of one
// deep name hold paths whose total grows with the square of its depth,
// which PATH_MAX bounds at about 1000 bytes of tree per byte of name.
constexpr size_t TREE_BYTES_PER_INPUT_BYTE = 2048;
constexpr size_t TREE_CONSTANT_BYTES = 2 * 1024 * 1024;
// Loaded contents take their length in 4096-byte chunks plus the chunk
// list.
constexpr size_t LOAD_SLACK_BYTES = 64 * 1024;

std::string workingDirectory() {
    char buf[PATH_MAX];
    CHECK(getcwd(buf, sizeof(buf)) != nullptr);
    return buf;
}

bool isKnownType(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFIFO:
    case S_IFCHR:
    case S_IFDIR:
    case S_IFBLK:
    case S_IFREG:
    case S_IFLNK:
    case S_IFSOCK:
        return true;
    default:
        return false;
    }
}

int collectName(void *buf, const char *name, const struct stat *, off_t) {
    static_cast<std::vector<std::string> *>(buf)->push_back(name);
    return 0;
}

size_t allocatedBytes() { return __sanitizer_get_current_allocated_bytes(); }

void readContents(const std::string &path, FileNode *node) {
    struct fuse_file_info fi {};
    const size_t before = allocatedBytes();
    const int opened = orvane_open(path.c_str(), &fi);
    CHECK(opened == 0 || opened == -EIO);
    if (opened != 0) {
        return;
    }
    const uint64_t size = node->size();
    // A hard link may have loaded the shared contents already; the memory
    // check counts only a load made here.
    if (allocatedBytes() > before) {
        CHECK(allocatedBytes() - before <= size + size / 64 + LOAD_SLACK_BYTES);
    }
    std::vector<char> buf(READ_SIZE);
    uint64_t total = 0;
    for (;;) {
        const int n =
            orvane_read(path.c_str(), buf.data(), buf.size(), static_cast<off_t>(total), &fi);
        CHECK(n >= 0);
        if (n == 0) {
            break;
        }
        total += static_cast<uint64_t>(n);
    }
    CHECK(total == size);
    CHECK(orvane_release(path.c_str(), &fi) == 0);
}

void visitNode(FileNode *node) {
    const std::string path = "/" + std::string(node->full_name.c_str());
    struct stat st;
    CHECK(orvane_getattr(path.c_str(), &st) == 0);
    CHECK(st.st_size >= 0 && static_cast<uint64_t>(st.st_size) <= MAX_ST_SIZE);
    CHECK(isKnownType(st.st_mode));
    CHECK(st.st_ino == reinterpret_cast<uintptr_t>(node->data()));

    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        CHECK(orvane_readdir(path.c_str(), &names, collectName, 0, nullptr) == 0);
        size_t listable = 0;
        for (const FileNode *child : node->children) {
            listable += strlen(child->name) <= MAX_NAME_LENGTH;
        }
        CHECK(names.size() == listable + 2);
        for (const std::string &name : names) {
            CHECK(!name.empty() && name.size() <= MAX_NAME_LENGTH);
        }
        CHECK(st.st_nlink == node->children.size() + 2);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(PATH_MAX + 1);
        const int r = orvane_readlink(path.c_str(), target.data(), target.size());
        CHECK(r == 0 || r == -ENAMETOOLONG || r == -EIO);
        if (r == 0) {
            CHECK(strlen(target.data()) < PATH_MAX);
        }
    }
    readContents(path, node);
}

void mountFromMemory(const uint8_t *data, size_t size, bool readonly) {
    static const std::string cwd = workingDirectory();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(data, size, 0, &error);
    CHECK(source != nullptr);
    zip_t *archive = zip_open_from_source(source, readonly ? ZIP_RDONLY : 0, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        zip_source_free(source);
        return;
    }

    const size_t before = allocatedBytes();
    // From here the object owns the archive: its destructor closes it.
    OrvaneData *mount = new OrvaneData("fuzz.zip", archive, cwd.c_str(), false);
    try {
        mount->build_tree(readonly);
    } catch (const std::exception &) {
        delete mount;
        return;
    }
    CHECK(allocatedBytes() - before <= TREE_CONSTANT_BYTES + TREE_BYTES_PER_INPUT_BYTE * size);
    CHECK(mount->find("") == mount->root);
    // One stand-in context for the whole run: libfuse keeps part of what
    // each new one allocates.
    static RequestContext context(nullptr);
    fuse_get_context()->private_data = mount;
    // The index is not changed by looking, so walking it is safe.
    for (const auto &entry : mount->files) {
        visitNode(entry.second);
    }
    fuse_get_context()->private_data = nullptr;
    delete mount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mountFromMemory(data, size, true);
    mountFromMemory(data, size, false);
    return 0;
}

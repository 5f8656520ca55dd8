#include "tree/libzipNames.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tree/scratchArchive.h"

namespace {

// The names the scratch entries rest under between two questions: ASCII,
// which libzip keeps as it is, so a name asked about is never taken for
// the entry's own.
const char SCRATCH_FILE[] = "f";
const char SCRATCH_DIR[] = "d/";

}  // namespace

LibzipNames::~LibzipNames() {
    if (scratch != nullptr) {
        zip_discard(scratch);
    }
}

std::array<zip_int64_t, 2> LibzipNames::holders(const char *name) {
    // With flags 0, as libzip looks a name up when it sets one.
    std::array<zip_int64_t, 2> found = {{zip_name_locate(archive, name, 0), -1}};
    const std::string asKey = decoded(name);
    if (asKey != name) {
        found[1] = zip_name_locate(archive, asKey.c_str(), 0);
    }
    return found;
}

std::string LibzipNames::decoded(const char *name) {
    const size_t length = std::strlen(name);
    if (length == 0) {
        return std::string();
    }
    // Printable ASCII reads the same in every encoding libzip may guess
    // (ASCII, UTF-8, CP437), and most names are nothing else: they need no
    // trip through the scratch archive.
    if (std::all_of(name, name + length, [](char c) { return c >= 0x20 && c <= 0x7e; })) {
        return std::string(name, length);
    }
    if (scratch == nullptr) {
        zip_t *made = openScratchArchive();
        if (made == nullptr) {
            throw std::bad_alloc();
        }
        zip_source_t *contents = zip_source_buffer(made, nullptr, 0, 0);
        const zip_int64_t file =
            contents != nullptr ? zip_file_add(made, SCRATCH_FILE, contents, 0) : -1;
        if (file < 0) {
            zip_source_free(contents);
            zip_discard(made);
            throw std::bad_alloc();
        }
        // zip_dir_add appends the '/' itself.
        const zip_int64_t dir = zip_dir_add(made, "d", 0);
        if (dir < 0) {
            zip_discard(made);
            throw std::bad_alloc();
        }
        scratch = made;
        scratchFile = static_cast<zip_uint64_t>(file);
        scratchDir = static_cast<zip_uint64_t>(dir);
    }
    const bool dir = name[length - 1] == '/';
    const zip_uint64_t entry = dir ? scratchDir : scratchFile;
    // The entries' names differ in kind from any name the other could take,
    // and each rests under a name that nothing else decodes to: libzip can
    // refuse the rename only for want of memory.
    if (zip_file_rename(scratch, entry, name, 0) != 0) {
        throw std::bad_alloc();
    }
    const char *asKey = zip_get_name(scratch, entry, 0);
    std::string result;
    bool copied = false;
    if (asKey != nullptr) {
        try {
            result = asKey;
            copied = true;
        } catch (const std::bad_alloc &) {
        }
    }
    if (zip_file_rename(scratch, entry, dir ? SCRATCH_DIR : SCRATCH_FILE, 0) != 0) {
        // An entry left under the last name would be taken for it next
        // time: the next question makes a new archive.
        zip_discard(scratch);
        scratch = nullptr;
    }
    if (!copied) {
        throw std::bad_alloc();
    }
    return result;
}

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

// Printable ASCII reads the same in every encoding libzip may guess (ASCII,
// UTF-8, CP437), and most names are nothing else: they need no trip through
// the scratch archive.
bool printableAscii(const char *name, size_t length) {
    return std::all_of(name, name + length, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The length of the UTF-8 character that begins with `lead`, as libzip
// counts it when it tells UTF-8 from other bytes; 0 for a byte that begins
// none.
size_t utf8Length(char lead) {
    const unsigned char c = static_cast<unsigned char>(lead);
    if (c < 0x80) {
        return 1;
    }
    if ((c & 0xe0) == 0xc0) {
        return 2;
    }
    if ((c & 0xf0) == 0xe0) {
        return 3;
    }
    return (c & 0xf8) == 0xf0 ? 4 : 0;
}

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
    if (printableAscii(name, length)) {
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

std::string LibzipNames::otherSpelling(const char *name) {
    // Printable ASCII is its own text and its own CP437 bytes.
    if (printableAscii(name, std::strlen(name))) {
        return std::string();
    }
    std::string text = decoded(name);
    if (text != name) {
        return text;
    }
    if (!cp437Learned) {
        learnCp437();
    }
    const std::string bytes = cp437Bytes(text);
    // Bytes that are UTF-8 text themselves are read as they are, not as
    // CP437: only libzip's reading of them tells.
    if (bytes.empty() || bytes == text || decoded(bytes.c_str()) != text) {
        return std::string();
    }
    return bytes;
}

void LibzipNames::learnCp437() {
    // Every byte but NUL in one name: its lone continuation bytes are no
    // UTF-8, so libzip reads all of it as CP437, also the tab, the line
    // ends and DEL, which it keeps as they are in a name it reads as ASCII.
    std::string bytes;
    for (int byte = 1; byte <= 0xff; ++byte) {
        bytes += static_cast<char>(byte);
    }
    const std::string text = decoded(bytes.c_str());
    std::map<std::string, char> characters;
    size_t at = 0;
    for (const char byte : bytes) {
        const size_t length = at < text.size() ? utf8Length(text[at]) : 0;
        if (length == 0 || at + length > text.size()) {
            break;
        }
        characters.emplace(text.substr(at, length), byte);
        at += length;
    }
    // Anything but one character for each byte, each its own, is not a
    // reading as CP437: then libzip reads no name so, and no name has
    // bytes that it reads as CP437 into it.
    if (at != text.size() || characters.size() != bytes.size()) {
        characters.clear();
    }
    cp437Characters.swap(characters);
    cp437Learned = true;
}

std::string LibzipNames::cp437Bytes(const std::string &text) const {
    std::string bytes;
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8Length(text[at]);
        if (length == 0 || at + length > text.size()) {
            return std::string();
        }
        const auto found = cp437Characters.find(text.substr(at, length));
        if (found == cp437Characters.end()) {
            return std::string();
        }
        bytes += found->second;
        at += length;
    }
    return bytes;
}

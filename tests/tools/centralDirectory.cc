/*
 * Finds where an entry's central-directory header starts: it reads the whole archive file, takes
 * its last 22 bytes as the end record, and walks the headers from the directory offset stored
 * there. It also builds an archive made of an end record alone. Every failure marks the test
 * failed and throws.
 */
#include "tests/tools/centralDirectory.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"

namespace {

// The ZIP signatures that open the end record and each central header.
constexpr zip_uint32_t END_SIGNATURE = 0x06054b50;
constexpr zip_uint32_t CENTRAL_SIGNATURE = 0x02014b50;
// Fixed sizes in bytes: the end record without its comment, and a central header without its name,
// extra field and comment.
constexpr size_t END_RECORD_SIZE = 22;
constexpr size_t CENTRAL_HEADER_SIZE = 46;

// Reads size bytes at pos as a little-endian number, taking the highest byte first into the shift:
// bytes 0x01 0x02 give 0x0201.
zip_uint64_t readLe(const std::string &s, size_t pos, size_t size) {
    zip_uint64_t v = 0;
    for (size_t i = size; i > 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(s[pos + i - 1]);
    }
    return v;
}

// Records a non-fatal test failure and then throws, so a caller never goes on to patch a wrong
// offset.
[[noreturn]] void fail(const std::string &path, size_t index, const std::string &why) {
    const std::string msg =
        path + ": central header of entry " + std::to_string(index) + ": " + why;
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
}

}  // namespace

zip_uint64_t centralHeaderOffset(const std::string &path, size_t index) {
    const std::string file = readFileBytes(path);
    if (file.size() < END_RECORD_SIZE) {
        fail(path, index, "file too short");
    }
    // The end record must be the file's last 22 bytes, so any archive comment makes this check
    // fail.
    const size_t end = file.size() - END_RECORD_SIZE;
    if (readLe(file, end, 4) != END_SIGNATURE) {
        fail(path, index, "no end record at the end of the file");
    }
    // The offset where the directory starts sits 16 bytes into the end record.
    zip_uint64_t pos = readLe(file, end + 16, 4);
    for (size_t i = 0;; ++i) {
        // A header must fit wholly before the end record. Its 46 bytes also cover the length
        // fields read below.
        if (pos + CENTRAL_HEADER_SIZE > end || readLe(file, pos, 4) != CENTRAL_SIGNATURE) {
            fail(path, index, "not found");
        }
        if (i == index) {
            return pos;
        }
        // Each header is 46 fixed bytes plus its name, extra-field and comment lengths, which are
        // stored at offsets 28, 30 and 32.
        pos += CENTRAL_HEADER_SIZE + readLe(file, pos + 28, 2) + readLe(file, pos + 30, 2) +
               readLe(file, pos + 32, 2);
    }
}

std::string emptyArchiveBytes(const std::string &comment) {
    // Signature, disk numbers, entry counts, directory size and offset: all
    // zero; then the comment length and the comment.
    return le32(END_SIGNATURE) + std::string(16, '\0') +
           le16(static_cast<uint16_t>(comment.size())) + comment;
}

// Where an entry's central-directory header lies in an archive file, for
// tests that put values there that libzip will not write: compression
// methods it does not know, encryption flags without encrypted data. libzip
// reports an entry's statistics from this header.
#ifndef ORVANE_TESTS_TOOLS_CENTRALDIRECTORY_H_
#define ORVANE_TESTS_TOOLS_CENTRALDIRECTORY_H_

#include <string>

#include <zip.h>

// Offsets of fields inside a central-directory header.
constexpr zip_uint64_t CENTRAL_FLAGS = 8;    // general-purpose bit flags, 16 bits
constexpr zip_uint64_t CENTRAL_METHOD = 10;  // compression method, 16 bits

// The offset of entry index's central header in the file at path, found
// through the end record; the archive must have no archive comment. Fails
// the test and throws std::runtime_error when there is no such entry.
zip_uint64_t centralHeaderOffset(const std::string &path, size_t index);

// An archive without entries: the end record alone, with comment bytes
// (any bytes, NULs included). libzip writes no such file.
std::string emptyArchiveBytes(const std::string &comment = "");

#endif  // ORVANE_TESTS_TOOLS_CENTRALDIRECTORY_H_

// Builds small ZIP archives through libzip for tests: entries with chosen
// contents, external attributes (host system and word), comments, and extra
// fields set separately in the central directory and the local header.
//
//   ArchiveBuilder b;
//   b.file("a/b.txt", "hello").unixMode(0100644)
//    .extra(0x5455, bytes({0x03, ...}), ZIP_FL_LOCAL);
//   b.dir("d/");
//   b.archiveComment("hi");
//   b.write(tmp.file("x.zip"));
//
// Every setter after file()/dir()/symlink() applies to that entry.
//
// Names and comments are handed to libzip as raw bytes by default, so a test
// can store bytes that are not UTF-8 (or CP437 text) and check that they come
// back unchanged. Entries are written in the order they were added, so entry
// i of the archive is the i-th entry added.
//
// After write(), localHeader() locates an entry's local header in the file
// and patchBytes() overwrites bytes in place, for archives that libzip itself
// would refuse to write (a broken local extra block, unreadable data).
#ifndef ORVANE_TESTS_SUPPORT_ARCHIVEBUILDER_H_
#define ORVANE_TESTS_SUPPORT_ARCHIVEBUILDER_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <sys/types.h>
#include <zip.h>

// Raw bytes from a list of byte values, for extra fields and contents.
std::string bytes(std::initializer_list<int> values);
// Little-endian helpers for building field data.
std::string le16(uint16_t v);
std::string le32(uint32_t v);
std::string le64(uint64_t v);

class ArchiveBuilder {
public:
    struct Extra {
        zip_uint16_t id;
        std::string data;
        zip_flags_t where;  // ZIP_FL_LOCAL or ZIP_FL_CENTRAL
    };
    struct Entry {
        std::string name;
        std::string data;
        bool isDir = false;
        bool setAttributes = false;
        zip_uint8_t opsys = ZIP_OPSYS_UNIX;
        zip_uint32_t attributes = 0;
        zip_flags_t nameFlags = ZIP_FL_ENC_RAW;
        bool setComment = false;
        std::string comment;
        zip_flags_t commentFlags = ZIP_FL_ENC_RAW;
        bool breakLocalExtras = false;
        bool setMtime = false;
        time_t mtime = 0;
        zip_int32_t compression = ZIP_CM_STORE;
        std::vector<Extra> extras;
    };

    // A regular entry with the given contents (stored, not compressed).
    ArchiveBuilder &file(const std::string &name, const std::string &data = "");
    // A directory entry; the name should end in '/'.
    ArchiveBuilder &dir(const std::string &name);
    // A UNIX entry of type symbolic link whose contents are the target.
    ArchiveBuilder &symlink(const std::string &name, const std::string &target);

    // Host system and the whole 32-bit external-attributes word.
    ArchiveBuilder &attributes(zip_uint8_t opsys, zip_uint32_t word);
    // Host system UNIX with the mode in the upper 16 bits.
    ArchiveBuilder &unixMode(mode_t mode);
    // How libzip is told to take the entry's name (ZIP_FL_ENC_RAW,
    // ZIP_FL_ENC_GUESS, ZIP_FL_ENC_UTF_8 or ZIP_FL_ENC_CP437).
    ArchiveBuilder &nameFlags(zip_flags_t flags);
    // The entry comment, any bytes (NULs included); flags as for the name.
    ArchiveBuilder &comment(const std::string &text, zip_flags_t flags = ZIP_FL_ENC_RAW);
    ArchiveBuilder &mtime(time_t t);
    ArchiveBuilder &deflate();
    // One more extra field in the given location (ZIP_FL_LOCAL or
    // ZIP_FL_CENTRAL); fields of one location keep the order of these calls.
    ArchiveBuilder &extra(zip_uint16_t id, const std::string &data, zip_flags_t where);
    // After writing, raise the length of the entry's first local extra field
    // to 0xffff, past the end of the local extra block, so that libzip cannot
    // count the local fields while the central ones stay readable. The entry
    // needs at least one local extra field.
    ArchiveBuilder &breakLocalExtraFields();

    // Any bytes, NULs and non-UTF-8 included: libzip accepts only UTF-8
    // archive comments, so write() stores a placeholder of the same length
    // and then puts these bytes over it at the end of the file.
    ArchiveBuilder &archiveComment(const std::string &text);

    // Writes the archive, replacing any file at path; fails the test and
    // throws std::runtime_error on a libzip error.
    void write(const std::string &path) const;

    const std::vector<Entry> &entries() const { return entries_; }

    // Where an entry's parts lie in an archive file, found by walking the
    // local headers from the start of the file (as ArchiveBuilder writes
    // them: one after another, sizes in the header, no data descriptors).
    struct LocalHeader {
        zip_uint64_t offset;       // the header's signature
        zip_uint64_t extraOffset;  // the local extra block
        zip_uint16_t extraLength;
        zip_uint64_t dataOffset;  // the (compressed) data
        zip_uint64_t compressedSize;
    };
    // Fails the test and throws std::runtime_error when the file holds no
    // such entry.
    static LocalHeader localHeader(const std::string &path, size_t index);

private:
    Entry &last();

    std::vector<Entry> entries_;
    bool setArchiveComment_ = false;
    std::string archiveComment_;
};

// Overwrites bytes at offset in place, without truncating the file. A libzip
// handle opened before may still serve the old bytes from its stdio buffer:
// open the archive again to see the change. Fails the test and throws
// std::runtime_error on an I/O error.
void patchBytes(const std::string &path, zip_uint64_t offset, const std::string &data);

#endif  // ORVANE_TESTS_SUPPORT_ARCHIVEBUILDER_H_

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
        bool setComment = false;
        std::string comment;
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
    ArchiveBuilder &comment(const std::string &text);
    ArchiveBuilder &mtime(time_t t);
    ArchiveBuilder &deflate();
    ArchiveBuilder &extra(zip_uint16_t id, const std::string &data, zip_flags_t where);

    ArchiveBuilder &archiveComment(const std::string &text);

    // Writes the archive, replacing any file at path; fails the test and
    // throws std::runtime_error on a libzip error.
    void write(const std::string &path) const;

    const std::vector<Entry> &entries() const { return entries_; }

private:
    Entry &last();

    std::vector<Entry> entries_;
    bool setArchiveComment_ = false;
    std::string archiveComment_;
};

#endif  // ORVANE_TESTS_SUPPORT_ARCHIVEBUILDER_H_

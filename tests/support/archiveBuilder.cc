/*
 * Builds test ZIP archives by queuing entries in memory and writing them all through libzip in
 * write(). It can also read back local headers and overwrite bytes in the finished file. Each
 * setter changes the most recently added entry through last(), so an entry must be added before it
 * is configured. write() lets libzip produce a valid archive first and then patches the file in
 * place. The patches put non-UTF-8 archive comment bytes over a placeholder and break the local
 * extra field of flagged entries.
 */
#include "tests/support/archiveBuilder.h"

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

// Only the low byte of each value is kept, so 0x1FF becomes 0xFF and -1 also becomes 0xFF.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    out.reserve(values.size());
    for (int v : values) {
        out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

// The low byte comes first, so 0x1234 gives the bytes 0x34, 0x12.
std::string le16(uint16_t v) { return bytes({v & 0xFF, v >> 8}); }

// Built from two le16 halves, low half first; 0x11223344 gives 44 33 22 11.
std::string le32(uint32_t v) {
    return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}

std::string le64(uint64_t v) {
    return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32));
}

ArchiveBuilder &ArchiveBuilder::file(const std::string &name, const std::string &data) {
    Entry e;
    e.name = name;
    e.data = data;
    entries_.push_back(e);
    return *this;
}

ArchiveBuilder &ArchiveBuilder::dir(const std::string &name) {
    Entry e;
    e.name = name;
    e.isDir = true;
    entries_.push_back(e);
    return *this;
}

// Mode 0120777 is the symbolic-link file type with all permission bits, placed in the upper 16
// bits of the attributes by unixMode().
ArchiveBuilder &ArchiveBuilder::symlink(const std::string &name, const std::string &target) {
    file(name, target);
    return unixMode(0120777);
}

// Every per-entry setter goes through here, so calling one before file(), dir() or symlink()
// throws instead of touching a missing entry.
ArchiveBuilder::Entry &ArchiveBuilder::last() {
    if (entries_.empty()) {
        throw std::logic_error("ArchiveBuilder: no entry to modify");
    }
    return entries_.back();
}

ArchiveBuilder &ArchiveBuilder::attributes(zip_uint8_t opsys, zip_uint32_t word) {
    Entry &e = last();
    e.setAttributes = true;
    e.opsys = opsys;
    e.attributes = word;
    return *this;
}

ArchiveBuilder &ArchiveBuilder::unixMode(mode_t mode) {
    return attributes(ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16);
}

ArchiveBuilder &ArchiveBuilder::nameFlags(zip_flags_t flags) {
    last().nameFlags = flags;
    return *this;
}

ArchiveBuilder &ArchiveBuilder::comment(const std::string &text, zip_flags_t flags) {
    Entry &e = last();
    e.setComment = true;
    e.comment = text;
    e.commentFlags = flags;
    return *this;
}

ArchiveBuilder &ArchiveBuilder::mtime(time_t t) {
    Entry &e = last();
    e.setMtime = true;
    e.mtime = t;
    return *this;
}

ArchiveBuilder &ArchiveBuilder::deflate() {
    last().compression = ZIP_CM_DEFLATE;
    return *this;
}

ArchiveBuilder &ArchiveBuilder::extra(zip_uint16_t id, const std::string &data, zip_flags_t where) {
    last().extras.push_back(Extra{id, data, where});
    return *this;
}

ArchiveBuilder &ArchiveBuilder::breakLocalExtraFields() {
    last().breakLocalExtras = true;
    return *this;
}

ArchiveBuilder &ArchiveBuilder::archiveComment(const std::string &text) {
    setArchiveComment_ = true;
    archiveComment_ = text;
    return *this;
}

namespace {

// Discards the handle so libzip writes nothing for a half-built archive, then records a gtest
// failure and throws so the test stops.
[[noreturn]] void fail(zip_t *za, const std::string &what) {
    std::string msg = what + ": " + (za != nullptr ? zip_strerror(za) : "");
    if (za != nullptr) {
        zip_discard(za);
    }
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
}

}  // namespace

void ArchiveBuilder::write(const std::string &path) const {
    // The old file is removed first, so the new archive never starts from a stale file at that
    // path.
    std::remove(path.c_str());
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) {
        ADD_FAILURE() << "zip_open(" << path << ") failed: " << err;
        throw std::runtime_error("zip_open failed");
    }
    for (const Entry &e : entries_) {
        zip_int64_t idx;
        if (e.isDir) {
            idx = zip_dir_add(za, e.name.c_str(), e.nameFlags);
        } else {
            // libzip keeps the pointer until zip_close; the entries outlive it.
            zip_source_t *src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            if (src == nullptr) {
                fail(za, "zip_source_buffer");
            }
            // When adding fails, libzip has not taken the source, so it is freed here.
            idx = zip_file_add(za, e.name.c_str(), src, e.nameFlags);
            if (idx < 0) {
                zip_source_free(src);
            }
        }
        if (idx < 0) {
            fail(za, "adding " + e.name);
        }
        zip_uint64_t u = static_cast<zip_uint64_t>(idx);
        // Only files get a compression method, because a directory has no data to compress.
        if (!e.isDir && zip_set_file_compression(za, u, e.compression, 0) != 0) {
            fail(za, "compression of " + e.name);
        }
        if (e.setAttributes &&
            zip_file_set_external_attributes(za, u, 0, e.opsys, e.attributes) != 0) {
            fail(za, "attributes of " + e.name);
        }
        if (e.setComment && zip_file_set_comment(za, u, e.comment.data(),
                                                 static_cast<zip_uint16_t>(e.comment.size()),
                                                 e.commentFlags) != 0) {
            fail(za, "comment of " + e.name);
        }
        if (e.setMtime && zip_file_set_mtime(za, u, e.mtime, 0) != 0) {
            fail(za, "mtime of " + e.name);
        }
        for (const Extra &x : e.extras) {
            const zip_uint8_t *d = reinterpret_cast<const zip_uint8_t *>(x.data.data());
            // ZIP_EXTRA_FIELD_NEW appends a field rather than replacing one with the same ID, so
            // repeated extra() calls each add a field.
            if (zip_file_extra_field_set(za, u, x.id, ZIP_EXTRA_FIELD_NEW, d,
                                         static_cast<zip_uint16_t>(x.data.size()), x.where) < 0) {
                fail(za, "extra field of " + e.name);
            }
        }
    }
    // libzip writes this run of 'c' bytes, which has the comment's length, and the real bytes
    // replace it after zip_close.
    const std::string placeholder(archiveComment_.size(), 'c');
    if (setArchiveComment_ &&
        zip_set_archive_comment(za, placeholder.data(),
                                static_cast<zip_uint16_t>(placeholder.size())) != 0) {
        fail(za, "archive comment");
    }
    if (zip_close(za) != 0) {
        fail(za, "zip_close");
    }
    // The file is patched only after zip_close, because libzip writes the file only when it is
    // closed.
    if (setArchiveComment_ && !archiveComment_.empty()) {
        // The comment is the last field of the end-of-central-directory
        // record, which ends the file.
        FILE *f = std::fopen(path.c_str(), "rb");
        long size = -1;
        if (f != nullptr && std::fseek(f, 0, SEEK_END) == 0) {
            size = std::ftell(f);
        }
        if (f != nullptr) {
            std::fclose(f);
        }
        // A file shorter than the comment cannot hold it, so no offset is computed from it.
        if (size < static_cast<long>(archiveComment_.size())) {
            ADD_FAILURE() << "cannot find the archive comment in " << path;
            throw std::runtime_error("archive comment");
        }
        // For a 100-byte file and a 2-byte comment, bytes 98 and 99 are overwritten.
        patchBytes(path, static_cast<zip_uint64_t>(size) - archiveComment_.size(), archiveComment_);
    }
    // This runs after the comment patch, which changes no length, so the header offsets are
    // unchanged.
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].breakLocalExtras) {
            continue;
        }
        LocalHeader h = localHeader(path, i);
        // Four bytes are the least that holds one field's ID and length.
        if (h.extraLength < 4) {
            ADD_FAILURE() << entries_[i].name << " has no local extra field to break";
            throw std::runtime_error("no local extra field");
        }
        // The first field's length sits after its 2-byte ID.
        patchBytes(path, h.extraOffset + 2, le16(0xffff));
    }
}

namespace {

// In file byte order this is the signature "PK\3\4".
const zip_uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
const size_t LOCAL_HEADER_SIZE = 30;

// Reads size bytes from the last one down, so the bytes 50 4b 03 04 at pos give 0x04034b50.
zip_uint64_t readLe(const std::string &s, size_t pos, int size) {
    zip_uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(s[pos + static_cast<size_t>(i)]);
    }
    return v;
}

[[noreturn]] void failHeader(const std::string &path, size_t index, const std::string &why) {
    std::string msg = path + ": local header of entry " + std::to_string(index) + ": " + why;
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
}

}  // namespace

ArchiveBuilder::LocalHeader ArchiveBuilder::localHeader(const std::string &path, size_t index) {
    std::string file;
    {
        // The whole file is read into memory, so header offsets index the string directly.
        FILE *f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) {
            failHeader(path, index, "cannot open the file");
        }
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            file.append(buf, n);
        }
        std::fclose(f);
    }
    zip_uint64_t pos = 0;
    for (size_t i = 0;; ++i) {
        // Running past the end, or finding something other than a local header signature, means
        // that fewer than index+1 headers lie one after another.
        if (pos + LOCAL_HEADER_SIZE > file.size() ||
            readLe(file, pos, 4) != LOCAL_HEADER_SIGNATURE) {
            failHeader(path, index, "not found");
        }
        LocalHeader h;
        h.offset = pos;
        // The compressed size is at byte 18 of the header, the name length at 26 and the extra
        // length at 28.
        h.compressedSize = readLe(file, pos + 18, 4);
        zip_uint64_t nameLength = readLe(file, pos + 26, 2);
        h.extraLength = static_cast<zip_uint16_t>(readLe(file, pos + 28, 2));
        // For a header at 0 with a 7-byte name and a 9-byte extra block, the extra block starts at
        // 37 and the data at 46. With 5 bytes of data, the next header is at 51.
        h.extraOffset = pos + LOCAL_HEADER_SIZE + nameLength;
        h.dataOffset = h.extraOffset + h.extraLength;
        if (i == index) {
            return h;
        }
        // The next header follows the data directly, which holds only when the sizes are in the
        // header and no data descriptor follows.
        pos = h.dataOffset + h.compressedSize;
    }
}

void patchBytes(const std::string &path, zip_uint64_t offset, const std::string &data) {
    // Mode "r+b" opens the file for writing without truncating it, so only the given bytes change.
    FILE *f = std::fopen(path.c_str(), "r+b");
    bool ok = f != nullptr && std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 &&
              std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // A failed fclose counts as an error because buffered bytes may be written only when the file
    // is closed.
    if (f != nullptr && std::fclose(f) != 0) {
        ok = false;
    }
    if (!ok) {
        std::string msg = "cannot patch " + path + " at " + std::to_string(offset);
        ADD_FAILURE() << msg;
        throw std::runtime_error(msg);
    }
}

// Data parts of the Unix and time extra fields, encoded here by hand so that
// the tree tests do not depend on the codec's own writers.
#ifndef ORVANE_TESTS_TREE_UNIXFIELDBYTES_H_
#define ORVANE_TESTS_TREE_UNIXFIELDBYTES_H_

#include <time.h>

#include <cstdint>
#include <string>

#include "tests/support/archiveBuilder.h"

namespace fields {

const zip_uint16_t NTFS = 0x000a;
const zip_uint16_t PKWARE = 0x000d;
const zip_uint16_t EXT_TIME = 0x5455;
const zip_uint16_t UNIX1 = 0x5855;
const zip_uint16_t UNIX2 = 0x7855;
const zip_uint16_t NEW_UNIX = 0x7875;

inline uint64_t filetime(const struct timespec &t) {
    return static_cast<uint64_t>(t.tv_sec) * 10000000u + static_cast<uint64_t>(t.tv_nsec) / 100u +
           116444736000000000ull;
}

// Reserved word, one tag-1 attribute of the given size (24 or more; the
// times fill its first 24 bytes).
inline std::string ntfs(const struct timespec &m, const struct timespec &a,
                        const struct timespec &b, uint16_t attrSize = 24) {
    std::string attr = le64(filetime(m)) + le64(filetime(a)) + le64(filetime(b));
    attr.resize(attrSize, '\0');
    return le32(0) + le16(1) + le16(attrSize) + attr;
}

// Flags byte, then the present times in the order m, a, c.
inline std::string extTime(bool hasM, uint32_t m, bool hasA, uint32_t a, bool hasC, uint32_t c) {
    std::string out(1, static_cast<char>((hasM ? 1 : 0) | (hasA ? 2 : 0) | (hasC ? 4 : 0)));
    if (hasM) {
        out += le32(m);
    }
    if (hasA) {
        out += le32(a);
    }
    if (hasC) {
        out += le32(c);
    }
    return out;
}

// Access time first, as stored.
inline std::string unix1(uint32_t atime, uint32_t mtime) { return le32(atime) + le32(mtime); }
inline std::string unix1(uint32_t atime, uint32_t mtime, uint16_t uid, uint16_t gid) {
    return unix1(atime, mtime) + le16(uid) + le16(gid);
}
inline std::string unix2(uint16_t uid, uint16_t gid) { return le16(uid) + le16(gid); }
inline std::string newUnix(uint32_t uid, uint32_t gid) {
    return bytes({1, 4}) + le32(uid) + bytes({4}) + le32(gid);
}
// tail: a link target, or major and minor for a device.
inline std::string pkware(uint32_t atime, uint32_t mtime, uint16_t uid, uint16_t gid,
                          const std::string &tail = "") {
    return le32(atime) + le32(mtime) + le16(uid) + le16(gid) + tail;
}
inline std::string deviceTail(uint32_t major, uint32_t minor) { return le32(major) + le32(minor); }

}  // namespace fields

#endif  // ORVANE_TESTS_TREE_UNIXFIELDBYTES_H_

/*
 * Unit tests for the ExtraField readers and writers of zip extra fields: 0x5455, 0x5855, 0x7855,
 * 0x7875, 0x000d and 0x000a, plus the kept-time helpers and the NTFS editor. Each reader gets its
 * input as an ExactCopy, a heap block of exactly the field's length, so any read past the end is
 * reported by a sanitizer build. Outputs are preset to the UNTOUCHED values, so a test can see
 * which ones a reader wrote, even when it fails. Writers are checked byte by byte through hex,
 * often followed by a round trip through the matching reader. The last group feeds every prefix of
 * valid fields, and random bytes, to all readers.
 */
#include "extrafield/extraField.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/archiveBuilder.h"

namespace {

// Outputs start at these values, so that "untouched" is visible.
constexpr time_t UNTOUCHED_TIME = 0x5A5A5A5A;
// The owner, group and device presets use bit patterns that no case expects, so any write to these
// outputs is caught.
constexpr uid_t UNTOUCHED_UID = 0xA5A5A5A5;
constexpr gid_t UNTOUCHED_GID = 0xA6A6A6A6;
constexpr dev_t UNTOUCHED_DEV = 0xA7A7A7A7A7A7A7A7;
constexpr zip_uint16_t UNTOUCHED_LEN = 0x5A5A;
// Nanoseconds of 777 are not a multiple of 100, so no NTFS read can produce this value by chance.
const struct timespec UNTOUCHED_TS = {777, 777};

// FILETIME of the Unix epoch.
constexpr zip_uint64_t EPOCH = 116444736000000000ULL;
// FILETIME counts 100-nanosecond ticks, so one second is ten million of them.
constexpr zip_uint64_t TICKS_PER_SECOND = 10000000;

// A field in a heap block of exactly its length (never null), so that the
// sanitizer reports any access past its end.
class ExactCopy {
public:
    // room lets the NTFS editor grow a field in place. For example, a 5-byte field with room 33
    // gets a 33-byte block: the 5 field bytes, followed by 28 bytes of 0xEE. Output therefore
    // never depends on zeros that happen to lie past the field.
    explicit ExactCopy(const std::string &field, size_t room = 0)
        : _len(std::max(field.size(), room)), _block(new zip_uint8_t[_len == 0 ? 1 : _len]) {
        // With _len of 0 this writes nothing, and the memcpy that follows copies nothing.
        memset(_block.get(), 0xEE, _len);
        memcpy(_block.get(), field.data(), field.size());
        if (_len == 0) {
            // A zero-length block: hand out its end, never its byte.
            _data = _block.get() + 1;
        } else {
            _data = _block.get();
        }
    }
    // The pointer belongs to this object's block and is valid only while the ExactCopy lives.
    // Callers copy the bytes out with asString before it goes out of scope.
    zip_uint8_t *data() { return _data; }

private:
    size_t _len;
    std::unique_ptr<zip_uint8_t[]> _block;
    zip_uint8_t *_data;
};

// Truncates to 16 bits. The edit test asserts that its inputs are at most 65535 bytes long, so the
// cast keeps their lengths whole.
zip_uint16_t len16(size_t n) { return static_cast<zip_uint16_t>(n); }

// Two lowercase digits and a space for each byte, so "\x01\xAB" becomes "01 ab ". Comparing hex
// strings makes a failing EXPECT_EQ show the differing bytes.
std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// Takes exactly n bytes, including embedded zero bytes, so a whole binary field can be compared as
// a string.
std::string asString(const zip_uint8_t *p, size_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

// One NTFS attribute: tag, size, data.
std::string ntfsAttr(zip_uint16_t tag, const std::string &data) {
    // A 4-byte header (tag, then size) followed by the data. For example, a 24-byte time block
    // makes a 28-byte attribute.
    return le16(tag) + le16(static_cast<zip_uint16_t>(data.size())) + data;
}

// 24 bytes in the order in which parseNtfsExtraField fills its m, a and b outputs.
std::string ntfsTimes(zip_uint64_t m, zip_uint64_t a, zip_uint64_t b) {
    return le64(m) + le64(a) + le64(b);
}

bool sameTime(const struct timespec &x, const struct timespec &y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
}

// Prints seconds and nanoseconds separately, for example "1s+5ns", so non-normalised values show
// as they are.
std::string show(const struct timespec &t) {
    return std::to_string(t.tv_sec) + "s+" + std::to_string(t.tv_nsec) + "ns";
}

// Values stand at any offset (here an odd one); each read advances by its
// width, and a 32-bit value with its top bit set is not sign-extended.
TEST(ExtraFieldReadTest, ReadsLittleEndianAtAnyOffset) {
    const std::string raw = bytes(
        {0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x82, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0xAA, 0xBB});
    ExactCopy f(raw);
    // Starting at offset 1 puts each read at an odd address.
    const zip_uint8_t *pos = f.data() + 1;
    // FE FF gives 0xFFFE. The cursor moves on by 2.
    EXPECT_EQ(ExtraField::getShort(pos), 0xFFFEu);
    EXPECT_EQ(pos, f.data() + 3);
    // FF FF 01 82 gives 0x8201FFFF. If it were sign-extended, the unsigned comparison would fail.
    EXPECT_EQ(ExtraField::getLong(pos), 0x8201FFFFu);
    EXPECT_EQ(pos, f.data() + 7);
    // Bytes 03 through BB, with the least significant byte first.
    EXPECT_EQ(ExtraField::getLong64(pos), 0xBBAA880706050403u);
    EXPECT_EQ(pos, f.data() + 15);
}

// ---------------------------------------------------------------- 0x5455

struct ExtTimeCase {
    const char *what;
    std::string field;
    // The return value the reader must give. The has flags and times that follow are the outputs
    // expected after the call.
    bool ok;
    bool hasM, hasA, hasC;
    time_t m, a, c;
};

TEST(ExtTimeStampTest, ParsesLayoutsAndReportsWhatItStoredOnFailure) {
    const time_t U = UNTOUCHED_TIME;
    // On a failure, the outputs show what was stored before the reader gave up. For the central
    // form read as local (flags 0x03 with one time), m is 100 and the access time stays untouched.
    // In flags 0xFA, the low three bits are 010, so only the access time is present. In 0x05, the
    // creation time directly follows the modification time.
    const ExtTimeCase cases[] = {
        {"empty field", "", false, true, true, true, U, U, U},
        {"flags only", bytes({0x00}), true, false, false, false, U, U, U},
        {"modification only", bytes({0x01}) + le32(1000), true, true, false, false, 1000, U, U},
        {"all three in order", bytes({0x07}) + le32(1) + le32(2) + le32(3), true, true, true, true,
         1, 2, 3},
        {"creation follows modification without a gap", bytes({0x05}) + le32(10) + le32(30), true,
         true, false, true, 10, U, 30},
        {"unknown flag bits ignored", bytes({0xFA}) + le32(20), true, false, true, false, U, 20, U},
        {"seconds are unsigned", bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF}), true, true, false, false,
         4294967295, U, U},
        {"trailing bytes ignored", bytes({0x01}) + le32(5) + bytes({9, 9}), true, true, false,
         false, 5, U, U},
        // The central form, read with the local rule.
        {"central form: access time missing", bytes({0x03}) + le32(100), false, true, true, false,
         100, U, U},
        {"creation time missing", bytes({0x07}) + le32(1) + le32(2), false, true, true, true, 1, 2,
         U},
        {"modification time cut", bytes({0x01, 1, 2, 3}), false, true, false, false, U, U, U},
    };
    for (const auto &c : cases) {
        ExactCopy f(c.field);
        // The flags start true, so a reader that clears them is visible. The empty field shows
        // that nothing is written before its early failure.
        bool hasM = true, hasA = true, hasC = true;
        time_t m = U, a = U, cr = U;
        bool ok = ExtraField::parseExtTimeStamp(len16(c.field.size()), f.data(), hasM, m, hasA, a,
                                                hasC, cr);
        // The trace is set after the call but before the checks, so every failing EXPECT names the
        // case and shows its bytes.
        SCOPED_TRACE(std::string(c.what) + ": " + hex(c.field));
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(hasM, c.hasM);
        EXPECT_EQ(hasA, c.hasA);
        EXPECT_EQ(hasC, c.hasC);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(cr, c.c);
    }
}

struct ExtTimeBuildCase {
    const char *what;
    // Only ZIP_FL_LOCAL or ZIP_FL_CENTRAL is valid here. The death test below covers the other
    // values.
    zip_flags_t location;
    time_t m, a;
    bool withC;
    time_t c;
    std::string expected;
};

// The local form holds m and a, and c when withC is set. The central form holds only m but keeps
// the local flag byte (0x03 or 0x07). Times are cut to their low 32 bits: -1 becomes FF FF FF FF,
// and 0x100000005 becomes 5.
TEST(ExtTimeStampTest, BuildsLocalAndCentralForms) {
    const ExtTimeBuildCase cases[] = {
        {"local", ZIP_FL_LOCAL, 0x11223344, 0x55667788, false, 0,
         bytes({0x03}) + le32(0x11223344) + le32(0x55667788)},
        {"local with creation", ZIP_FL_LOCAL, 1, 2, true, 3,
         bytes({0x07}) + le32(1) + le32(2) + le32(3)},
        {"central", ZIP_FL_CENTRAL, 1, 2, false, 3, bytes({0x03}) + le32(1)},
        {"central with creation", ZIP_FL_CENTRAL, 1, 2, true, 3, bytes({0x07}) + le32(1)},
        {"before 1970 wraps", ZIP_FL_LOCAL, -1, -2, false, 0,
         bytes({0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF})},
        {"after 2106 keeps the low 32 bits", ZIP_FL_LOCAL, 0x100000005LL, 0xFFFFFFFFLL, true,
         0x200000000LL, bytes({0x07}) + le32(5) + le32(0xFFFFFFFF) + le32(0)},
    };
    for (const auto &c : cases) {
        // len starts at a known value, so a writer that never sets it shows up as a wrong length.
        zip_uint16_t len = UNTOUCHED_LEN;
        const zip_uint8_t *p =
            ExtraField::createExtTimeStamp(c.location, c.m, c.a, c.withC, c.c, len);
        EXPECT_EQ(hex(asString(p, len)), hex(c.expected)) << c.what;
    }
}

TEST(ExtTimeStampDeathTest, OtherLocationStopsTheProcess) {
    // Both neither flag and both flags together must trip the assertion in the writer.
    const zip_flags_t bad[] = {0, ZIP_FL_LOCAL | ZIP_FL_CENTRAL};
    for (zip_flags_t location : bad) {
        zip_uint16_t len;
        // The pattern is a regular expression, so the two pipe characters are escaped to match the
        // literal "||" in the assertion text.
        EXPECT_DEATH(ExtraField::createExtTimeStamp(location, 1, 2, false, 0, len),
                     "location == ZIP_FL_LOCAL \\|\\| location == ZIP_FL_CENTRAL")
            << "location " << location;
    }
}

// ------------------------------------------------------- 0x5855, 0x000d head

struct SimpleUnixCase {
    const char *what;
    zip_uint16_t id;
    std::string field;
    bool ok;
    // Whether the reader must report that an owner and a group were present.
    bool hasUidGid;
    uid_t uid;
    gid_t gid;
    time_t m, a;
};

// The 0x5855 layout and the 12-byte head of 0x000d share this reader. Both store the access time
// first, then the modification time, then optionally 16-bit uid and gid. With fewer than 12 bytes
// the owners are absent, but the call still succeeds. With fewer than 8 bytes, or an unknown id,
// it fails before writing any times or owners.
TEST(SimpleUnixFieldTest, ReadsTimesAndOptionalOwners) {
    const time_t U = UNTOUCHED_TIME;
    const uid_t UU = UNTOUCHED_UID;
    const gid_t UG = UNTOUCHED_GID;
    // Access time is stored first.
    const std::string times = le32(100) + le32(200);
    const SimpleUnixCase cases[] = {
        {"times only", 0x5855, times, true, false, UU, UG, 200, 100},
        {"times and owners", 0x5855, times + le16(1000) + le16(100), true, true, 1000, 100, 200,
         100},
        {"owner bytes incomplete", 0x5855, times + bytes({1, 2, 3}), true, false, UU, UG, 200, 100},
        {"trailing bytes ignored", 0x5855, times + le16(1) + le16(2) + bytes({7, 7, 7}), true, true,
         1, 2, 200, 100},
        {"head of a PKWARE device field", 0x000d, times + le16(5) + le16(6) + le32(8) + le32(1),
         true, true, 5, 6, 200, 100},
        {"unsigned values", 0x5855,
         le32(0xFFFFFFFF) + le32(0xFFFFFFFE) + le16(0xFFFF) + le16(0xFFFE), true, true, 65535,
         65534, 4294967294, 4294967295},
        {"seven bytes", 0x5855, times.substr(0, 7), false, false, UU, UG, U, U},
        {"other id", 0x7855, times + le16(1) + le16(2), false, true, UU, UG, U, U},
    };
    for (const auto &c : cases) {
        ExactCopy f(c.field);
        // has starts true. The "other id" case expects it still true, which shows that the reader
        // failed before touching it.
        bool has = true;
        uid_t uid = UU;
        gid_t gid = UG;
        time_t m = U, a = U;
        bool ok = ExtraField::parseSimpleUnixField(c.id, len16(c.field.size()), f.data(), has, uid,
                                                   gid, m, a);
        SCOPED_TRACE(std::string(c.what) + ": " + hex(c.field));
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(has, c.hasUidGid);
        EXPECT_EQ(uid, c.uid);
        EXPECT_EQ(gid, c.gid);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(a, c.a);
    }
}

// ---------------------------------------------------------- 0x7855, 0x7875

struct UidGidCase {
    const char *what;
    zip_uint16_t id;
    std::string field;
    bool ok;
    uid_t uid;
    gid_t gid;
};

TEST(UnixUidGidFieldTest, ReadsBothLayouts) {
    const uid_t UU = UNTOUCHED_UID;
    const gid_t UG = UNTOUCHED_GID;
    // An 8-byte uid of 1000 whose upper four bytes are zero, which the reader must accept.
    const std::string wideUid = le32(1000) + zeros(4);
    // The 0x7875 layout is: a version (must be 1), the uid size, the uid bytes, the gid size, the
    // gid bytes. In {1,2,E8,03,2,64,00}, the uid is 0x03E8 = 1000 and the gid is 0x0064 = 100. A
    // size of 0 reads as 0. A value wider than four bytes is rejected if any byte past the fourth
    // is nonzero. The output has already been set to 0 by then, as the "byte 5 set" cases expect.
    const UidGidCase cases[] = {
        {"type 2", 0x7855, le16(1000) + le16(100), true, 1000, 100},
        {"type 2 unsigned", 0x7855, le16(0xFFFF) + le16(0x8000), true, 65535, 32768},
        {"type 2 trailing bytes", 0x7855, le16(1) + le16(2) + bytes({3}), true, 1, 2},
        {"type 2 too short", 0x7855, bytes({1, 2, 3}), false, UU, UG},
        {"other id", 0x5855, le32(1) + le32(2) + le16(3) + le16(4), false, UU, UG},

        {"new: written form", 0x7875, bytes({1, 4}) + le32(70000) + bytes({4}) + le32(0xFFFFFFFE),
         true, 70000, 0xFFFFFFFE},
        {"new: two-byte values", 0x7875, bytes({1, 2, 0xE8, 3, 2, 0x64, 0}), true, 1000, 100},
        {"new: one-byte values", 0x7875, bytes({1, 1, 0xFF, 1, 0x7F}), true, 255, 127},
        {"new: eight-byte uid, upper half zero", 0x7875,
         bytes({1, 8}) + wideUid + bytes({4}) + le32(100), true, 1000, 100},
        {"new: 255-byte gid, upper bytes zero", 0x7875, bytes({1, 0, 255}) + le32(42) + zeros(251),
         true, 0, 42},
        {"new: size 0 gives 0", 0x7875, bytes({1, 0, 0}), true, 0, 0},
        {"new: trailing bytes ignored", 0x7875, bytes({1, 1, 5, 1, 6, 0xAA, 0xBB}), true, 5, 6},
        {"new: empty", 0x7875, "", false, UU, UG},
        {"new: version 2", 0x7875, bytes({2, 4}) + le32(1) + bytes({4}) + le32(2), false, UU, UG},
        {"new: uid size missing", 0x7875, bytes({1}), false, UU, UG},
        {"new: uid bytes past the end", 0x7875, bytes({1, 4, 0xE8, 3, 0}), false, UU, UG},
        {"new: uid byte 5 set", 0x7875,
         bytes({1, 8}) + le32(1000) + bytes({1, 0, 0, 0, 4}) + le32(1), false, 0, UG},
        {"new: uid byte 8 set", 0x7875,
         bytes({1, 8}) + le32(1000) + bytes({0, 0, 0, 0x80, 4}) + le32(1), false, 0, UG},
        {"new: gid size missing", 0x7875, bytes({1, 4}) + le32(1000), false, 1000, UG},
        {"new: gid bytes past the end", 0x7875, bytes({1, 4}) + le32(1000) + bytes({4, 0x64, 0}),
         false, 1000, UG},
        {"new: gid byte 5 set", 0x7875,
         bytes({1, 4}) + le32(1000) + bytes({5}) + le32(100) + bytes({1}), false, 1000, 0},
    };
    for (const auto &c : cases) {
        ExactCopy f(c.field);
        uid_t uid = UU;
        gid_t gid = UG;
        bool ok = ExtraField::parseUnixUidGidField(c.id, len16(c.field.size()), f.data(), uid, gid);
        SCOPED_TRACE(std::string(c.what) + ": " + hex(c.field));
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(uid, c.uid);
        EXPECT_EQ(gid, c.gid);
    }
}

// The writer always uses 4-byte sizes, whatever the value, and what it writes must read back
// through the 0x7875 reader.
TEST(UnixUidGidFieldTest, BuildsNewFormWithWholeOwners) {
    const struct {
        uid_t uid;
        gid_t gid;
    } cases[] = {{0, 0}, {70000, 100}, {0xFFFFFFFE, 0x12345678}};
    for (const auto &c : cases) {
        zip_uint16_t len = UNTOUCHED_LEN;
        const zip_uint8_t *p = ExtraField::createInfoZipNewUnixField(c.uid, c.gid, len);
        std::string field = asString(p, len);
        EXPECT_EQ(hex(field), hex(bytes({1, 4}) + le32(c.uid) + bytes({4}) + le32(c.gid)))
            << "uid " << c.uid << " gid " << c.gid;
        uid_t uid = 0;
        gid_t gid = 0;
        ExactCopy f(field);
        EXPECT_TRUE(ExtraField::parseUnixUidGidField(0x7875, len, f.data(), uid, gid));
        EXPECT_EQ(uid, c.uid);
        EXPECT_EQ(gid, c.gid);
    }
}

// ------------------------------------------------------------------ 0x000d

enum class Target { UNTOUCHED, NONE, AFTER_HEAD };

struct PkWareCase {
    const char *what;
    std::string field;
    mode_t mode;
    bool ok;
    time_t m, a;
    uid_t uid;
    gid_t gid;
    dev_t dev;
    Target target;
    zip_uint16_t targetLen;
};

// After the 12-byte head (access time, modification time, 16-bit uid, 16-bit gid), a character or
// block device has a 32-bit major and minor. Any other mode takes the rest as a target name, even
// a regular file with eight device-like bytes. For 259 and 300 the device is 0x2C + (0x103 << 8) +
// (0x100 << 12) = 0x11032C. A device with missing or cut numbers fails, but keeps the head values
// and gets dev 0 and a null target. With eleven bytes, nothing is written.
TEST(PkWareUnixFieldTest, ModeDecidesBetweenDeviceAndTarget) {
    const time_t U = UNTOUCHED_TIME;
    const std::string head = le32(100) + le32(200) + le16(1000) + le16(100);
    const PkWareCase cases[] = {
        {"symlink, no name", head, S_IFLNK | 0777, true, 200, 100, 1000, 100, 0, Target::AFTER_HEAD,
         0},
        {"symlink with name", head + "target", S_IFLNK | 0777, true, 200, 100, 1000, 100, 0,
         Target::AFTER_HEAD, 6},
        {"hard link names its target", head + "a/b.txt", S_IFREG | 0644, true, 200, 100, 1000, 100,
         0, Target::AFTER_HEAD, 7},
        {"device tail on a file is a name", head + le32(8) + le32(1), S_IFREG | 0644, true, 200,
         100, 1000, 100, 0, Target::AFTER_HEAD, 8},
        {"block device", head + le32(259) + le32(300), S_IFBLK | 0660, true, 200, 100, 1000, 100,
         0x11032C, Target::NONE, 0},
        {"character device", head + le32(8) + le32(1), S_IFCHR | 0660, true, 200, 100, 1000, 100,
         0x801, Target::NONE, 0},
        {"device trailing bytes ignored", head + le32(8) + le32(1) + "xx", S_IFCHR | 0660, true,
         200, 100, 1000, 100, 0x801, Target::NONE, 0},
        {"unsigned times", le32(0xFFFFFFFF) + le32(0x80000000) + le16(0xFFFF) + le16(0),
         S_IFDIR | 0755, true, 0x80000000, 0xFFFFFFFF, 65535, 0, 0, Target::AFTER_HEAD, 0},
        {"character device without numbers", head, S_IFCHR | 0660, false, 200, 100, 1000, 100, 0,
         Target::NONE, 0},
        {"block device numbers cut", head + le32(259) + bytes({1, 2, 3}), S_IFBLK | 0660, false,
         200, 100, 1000, 100, 0, Target::NONE, 0},
        {"eleven bytes", head.substr(0, 11), S_IFLNK | 0777, false, U, U, UNTOUCHED_UID,
         UNTOUCHED_GID, UNTOUCHED_DEV, Target::UNTOUCHED, UNTOUCHED_LEN},
    };
    // Compared by address, so UNTOUCHED means the very same pointer came back.
    static const char untouchedName[] = "untouched";
    for (const auto &c : cases) {
        ExactCopy f(c.field);
        time_t m = U, a = U;
        uid_t uid = UNTOUCHED_UID;
        gid_t gid = UNTOUCHED_GID;
        dev_t dev = UNTOUCHED_DEV;
        const char *target = untouchedName;
        zip_uint16_t targetLen = UNTOUCHED_LEN;
        bool ok = ExtraField::parsePkWareUnixField(len16(c.field.size()), f.data(), c.mode, m, a,
                                                   uid, gid, dev, target, targetLen);
        SCOPED_TRACE(std::string(c.what) + ": " + hex(c.field));
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(uid, c.uid);
        EXPECT_EQ(gid, c.gid);
        EXPECT_EQ(dev, c.dev);
        switch (c.target) {
        case Target::UNTOUCHED:
            EXPECT_EQ(target, untouchedName);
            break;
        case Target::NONE:
            EXPECT_EQ(target, nullptr);
            break;
        case Target::AFTER_HEAD:
            // Points into the caller's data, also for an empty name.
            EXPECT_EQ(target, reinterpret_cast<const char *>(f.data() + 12));
            break;
        }
        EXPECT_EQ(targetLen, c.targetLen);
    }
}

struct PkWareBuildCase {
    const char *what;
    time_t m, a;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    dev_t dev;
    std::string expected;
};

// The writer stores the access time before the modification time, and keeps only the low bits. For
// example, uid 70000 (0x11170) becomes 4464 (0x1170), gid 65543 becomes 7, and a time of
// 0x100000002 becomes 2. A symbolic link gets no name, and a fifo no device numbers, even when dev
// is set. Only block and character devices add 8 bytes.
TEST(PkWareUnixFieldTest, BuildsFixedPartAndDeviceNumbers) {
    const PkWareBuildCase cases[] = {
        {"regular file", 0x11223344, 0x55667788, S_IFREG | 0644, 1000, 100, 0,
         le32(0x55667788) + le32(0x11223344) + le16(1000) + le16(100)},
        {"owners keep their low 16 bits", 1, 2, S_IFREG | 0644, 70000, 65543, 0,
         le32(2) + le32(1) + le16(4464) + le16(7)},
        {"times keep their low 32 bits", -1, 0x100000002LL, S_IFDIR | 0755, 0, 0, 0,
         le32(2) + le32(0xFFFFFFFF) + le16(0) + le16(0)},
        {"symlink carries no name", 1, 2, S_IFLNK | 0777, 0, 0, 0,
         le32(2) + le32(1) + le16(0) + le16(0)},
        {"fifo carries no device", 1, 2, S_IFIFO | 0644, 0, 0, 0x801,
         le32(2) + le32(1) + le16(0) + le16(0)},
        {"block device", 1, 2, S_IFBLK | 0660, 0, 6, 0x11032C,
         le32(2) + le32(1) + le16(0) + le16(6) + le32(259) + le32(300)},
        {"character device", 1, 2, S_IFCHR | 0660, 0, 5, 0x801,
         le32(2) + le32(1) + le16(0) + le16(5) + le32(8) + le32(1)},
    };
    for (const auto &c : cases) {
        zip_uint16_t len = UNTOUCHED_LEN;
        const zip_uint8_t *p =
            ExtraField::createPkWareUnixField(c.m, c.a, c.mode, c.uid, c.gid, c.dev, len);
        EXPECT_EQ(hex(asString(p, len)), hex(c.expected)) << c.what;
    }
}

// The extra cases follow makedev's split. For example, with major 0x1000 and minor 0x100, the
// major bits above the low twelve go to bit 44 and the minor bits above the low eight go to bit
// 20, giving 0x0000100000100000.
TEST(PkWareUnixFieldTest, DeviceNumbersSplitAndJoinLikeMakedev) {
    const struct {
        zip_uint32_t major, minor;
        dev_t dev;
    } cases[] = {
        {0, 0, 0},
        {8, 1, 0x801},
        {259, 300, 0x11032C},
        {0xFFF, 0xFF, 0xFFFFF},
        {0x1000, 0x100, 0x0000100000100000ULL},
        {0x12345678, 0x9ABCDEF0, 0x123459ABCDE678F0ULL},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFULL},
    };
    const std::string head = le32(0) + le32(0) + le16(0) + le16(0);
    for (const auto &c : cases) {
        SCOPED_TRACE("major " + std::to_string(c.major) + " minor " + std::to_string(c.minor));
        // The tree model compares with what mknod and stat use.
        EXPECT_EQ(c.dev, makedev(c.major, c.minor));

        std::string field = head + le32(c.major) + le32(c.minor);
        ExactCopy f(field);
        time_t m, a;
        uid_t uid;
        gid_t gid;
        dev_t dev = UNTOUCHED_DEV;
        const char *target;
        zip_uint16_t targetLen;
        // The reader is given a block-device mode and the writer below a character-device mode, so
        // both device types share the same layout.
        EXPECT_TRUE(ExtraField::parsePkWareUnixField(len16(field.size()), f.data(), S_IFBLK | 0600,
                                                     m, a, uid, gid, dev, target, targetLen));
        EXPECT_EQ(dev, c.dev);

        zip_uint16_t len = 0;
        const zip_uint8_t *p =
            ExtraField::createPkWareUnixField(0, 0, S_IFCHR | 0600, 0, 0, c.dev, len);
        EXPECT_EQ(hex(asString(p, len)), hex(field));
    }
}

// ------------------------------------------------------------------ 0x000a

struct NtfsWriteCase {
    struct timespec t;
    zip_uint64_t filetime;
};

// The writer emits a zero reserved word and one tag-1 attribute of 24 bytes. Nanoseconds are cut
// down to whole 100-ns ticks: 99 ns adds nothing, 100 ns adds one tick. The case {1, 999999999}
// gives EPOCH + 10000000 + 9999999. The last case, at 1833029933770 s + 955161500 ns, is exactly
// the all-ones FILETIME.
TEST(NtfsFieldTest, WritesTimesAsFiletimes) {
    const NtfsWriteCase cases[] = {
        {{0, 0}, EPOCH},
        {{0, 99}, EPOCH},
        {{0, 100}, EPOCH + 1},
        {{1, 999999999}, 116444736019999999ULL},
        {{1700000000, 123456789}, EPOCH + 1700000000 * TICKS_PER_SECOND + 1234567},
        {{-1, 0}, EPOCH - TICKS_PER_SECOND},
        {{-1, 999999900}, EPOCH - 1},
        {{-11644473600LL, 0}, 0},
        {{1833029933770LL, 955161500}, 0xFFFFFFFFFFFFFFFFULL},
    };
    for (const auto &c : cases) {
        // Distinct times in the three places show their order.
        const struct timespec later = {c.t.tv_sec + 1, c.t.tv_nsec};
        const struct timespec earlier = {c.t.tv_sec - 1, c.t.tv_nsec};
        zip_uint16_t len = UNTOUCHED_LEN;
        const zip_uint8_t *p = ExtraField::createNtfsExtraField(c.t, later, earlier, len);
        const std::string expected =
            le32(0) + ntfsAttr(1, ntfsTimes(c.filetime, c.filetime + TICKS_PER_SECOND,
                                            c.filetime - TICKS_PER_SECOND));
        EXPECT_EQ(hex(asString(p, len)), hex(expected)) << show(c.t);
    }
}

// A tick count before the epoch reads as negative seconds with nanoseconds in 0..999999999. EPOCH
// - 1 is 100 ns before the epoch, which is {-1, 999999900}. EPOCH - TICKS_PER_SECOND - 1 is {-2,
// 999999900}.
TEST(NtfsFieldTest, ReadsFiletimesAroundAndBeforeTheEpoch) {
    const NtfsWriteCase cases[] = {
        {{0, 0}, EPOCH},
        {{0, 100}, EPOCH + 1},
        {{1, 999999900}, EPOCH + 19999999},
        {{1700000000, 123456700}, EPOCH + 1700000000 * TICKS_PER_SECOND + 1234567},
        {{-1, 999999900}, EPOCH - 1},
        {{-1, 0}, EPOCH - TICKS_PER_SECOND},
        {{-2, 999999900}, EPOCH - TICKS_PER_SECOND - 1},
        {{-11644473600LL, 0}, 0},
        {{-11644473600LL, 100}, 1},
        {{1833029933770LL, 955161500}, 0xFFFFFFFFFFFFFFFFULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("FILETIME " + std::to_string(c.filetime));
        const std::string field =
            le32(0) + ntfsAttr(1, ntfsTimes(c.filetime, c.filetime, c.filetime));
        ExactCopy f(field);
        struct timespec m = UNTOUCHED_TS, a = UNTOUCHED_TS, b = UNTOUCHED_TS;
        ASSERT_TRUE(ExtraField::parseNtfsExtraField(len16(field.size()), f.data(), m, a, b));
        EXPECT_TRUE(sameTime(m, c.t)) << show(m) << " expected " << show(c.t);
        EXPECT_TRUE(sameTime(a, c.t)) << show(a);
        EXPECT_TRUE(sameTime(b, c.t)) << show(b);

        // What was read writes back to the same tick.
        zip_uint16_t len = 0;
        // Since the field was built with a zero reserved word, reading and writing back must
        // reproduce it byte for byte.
        const zip_uint8_t *p = ExtraField::createNtfsExtraField(m, a, b, len);
        EXPECT_EQ(hex(asString(p, len)), hex(field));
    }
}

// A time as a whole count of nanoseconds, exact for every timespec.
__int128 nanoseconds(const struct timespec &t) {
    // Uses 128 bits because seconds near the time_t limits times 10^9 overflow 64 bits, as in the
    // MAX_SEC cases below.
    return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// What each field gives back for a time, read through its own reader after
// its own writer.
struct timespec throughExtTimeStamp(const struct timespec &t) {
    zip_uint16_t len = 0;
    // Only whole seconds are written, so the time returned always has 0 nanoseconds.
    const zip_uint8_t *p =
        ExtraField::createExtTimeStamp(ZIP_FL_LOCAL, t.tv_sec, t.tv_sec, false, 0, len);
    const std::string field = asString(p, len);
    ExactCopy f(field);
    bool hasM = false, hasA = false, hasC = false;
    time_t m = UNTOUCHED_TIME, a = UNTOUCHED_TIME, c = UNTOUCHED_TIME;
    EXPECT_TRUE(ExtraField::parseExtTimeStamp(len, f.data(), hasM, m, hasA, a, hasC, c));
    // The same seconds went into both slots, so a mismatch means the reader mixed up the order.
    EXPECT_EQ(m, a);
    struct timespec back = {};
    back.tv_sec = m;
    return back;
}

struct timespec throughNtfsField(const struct timespec &t) {
    zip_uint16_t len = 0;
    // All three slots get the same time, so returning m alone is enough.
    const zip_uint8_t *p = ExtraField::createNtfsExtraField(t, t, t, len);
    const std::string field = asString(p, len);
    ExactCopy f(field);
    struct timespec m = UNTOUCHED_TS, a = UNTOUCHED_TS, b = UNTOUCHED_TS;
    EXPECT_TRUE(ExtraField::parseNtfsExtraField(len, f.data(), m, a, b));
    return m;
}

// A field's representable range runs from first to last, in units of step nanoseconds. kept is the
// function under test, and through writes a time and reads it back.
struct KeptTimeField {
    const char *name;
    struct timespec (*kept)(const struct timespec &);
    struct timespec (*through)(const struct timespec &);
    struct timespec first, last;
    long step;
};

// The 32-bit range is 0 to 4294967295 whole seconds. The NTFS range is FILETIME 0 to the all-ones
// FILETIME, the two end values seen in the FILETIME tests above.
const KeptTimeField KEPT_TIME_FIELDS[] = {
    {"32-bit",
     ExtraField::keptInUnixField,
     throughExtTimeStamp,
     {0, 0},
     {4294967295LL, 0},
     1000000000},
    {"NTFS",
     ExtraField::keptInNtfsField,
     throughNtfsField,
     {-11644473600LL, 0},
     {1833029933770LL, 955161500},
     100},
};

// Within a field's range the kept time is what the field gives back, the
// latest one that it holds and that is not later than the time; beyond
// either end it is that end, where writing would wrap.
TEST(KeptTimeTest, IsTheLatestTimeTheFieldHoldsNotLaterThanTheTimeOrAnEnd) {
    struct Case {
        struct timespec given, inUnixFields, inNtfsField;
    };
    const long MAX_NSEC = std::numeric_limits<long>::max();
    const time_t MAX_SEC = std::numeric_limits<time_t>::max();
    const time_t MIN_SEC = std::numeric_limits<time_t>::min();
    // Each row gives a time, then what the 32-bit fields and the NTFS field keep of it. {-5, 0}
    // lies below the 32-bit range, so it becomes 0, while NTFS keeps it. In {-6, 500000050} the 50
    // ns are dropped downwards. Non-normalised inputs are counted first: {5, 1500000000} is 6.5 s,
    // and {0, -1} is 1 ns before the epoch, which NTFS rounds down to {-1, 999999900}.
    const Case cases[] = {
        {{-5, 0}, {0, 0}, {-5, 0}},
        {{4294967301LL, 0}, {4294967295LL, 0}, {4294967301LL, 0}},
        {{-20000000000LL, 0}, {0, 0}, {-11644473600LL, 0}},
        {{1234567890, 123456789}, {1234567890, 0}, {1234567890, 123456700}},
        {{-6, 500000050}, {0, 0}, {-6, 500000000}},
        {{0, 0}, {0, 0}, {0, 0}},
        {{-1, 999999999}, {0, 0}, {-1, 999999900}},
        {{4294967295LL, 999999999}, {4294967295LL, 0}, {4294967295LL, 999999900}},
        {{-11644473601LL, 999999999}, {0, 0}, {-11644473600LL, 0}},
        {{1833029933770LL, 955161599}, {4294967295LL, 0}, {1833029933770LL, 955161500}},
        {{1833029933771LL, 0}, {4294967295LL, 0}, {1833029933770LL, 955161500}},
        // Nanoseconds outside 0..999999999 count as the seconds they make.
        {{5, 1500000000}, {6, 0}, {6, 500000000}},
        {{0, -1}, {0, 0}, {-1, 999999900}},
        {{4294967296LL, -1000000001}, {4294967294LL, 0}, {4294967294LL, 999999900}},
        {{MAX_SEC, MAX_NSEC}, {4294967295LL, 0}, {1833029933770LL, 955161500}},
        {{MIN_SEC, -MAX_NSEC - 1}, {0, 0}, {-11644473600LL, 0}},
        {{MIN_SEC, MAX_NSEC}, {0, 0}, {-11644473600LL, 0}},
        {{MAX_SEC, -MAX_NSEC - 1}, {4294967295LL, 0}, {1833029933770LL, 955161500}},
    };
    for (const Case &c : cases) {
        const struct timespec u = ExtraField::keptInUnixField(c.given);
        const struct timespec n = ExtraField::keptInNtfsField(c.given);
        EXPECT_TRUE(sameTime(c.inUnixFields, u)) << show(c.given) << " gave " << show(u);
        EXPECT_TRUE(sameTime(c.inNtfsField, n)) << show(c.given) << " gave " << show(n);
    }

    // Random times in and around both ranges, against the definition.
    std::mt19937_64 rng(20260412);
    for (const KeptTimeField &field : KEPT_TIME_FIELDS) {
        for (int round = 0; round < 20000; ++round) {
            struct timespec t = {};
            const time_t spans[] = {8000000000LL, 40000000000LL, 4000000000000LL};
            const time_t span = spans[rng() % 3];
            // Seconds fall in [-span/4, 2*span - span/4). For example, span 8000000000 gives
            // -2000000000 up to just under 14000000000, which straddles the 32-bit range.
            t.tv_sec = static_cast<time_t>(rng() % static_cast<zip_uint64_t>(2 * span)) - span / 4;
            // One time in eight gets nanoseconds in [-2e9, 2e9), outside the normal range, to test
            // normalisation.
            t.tv_nsec = rng() % 8 == 0 ? static_cast<long>(rng() % 4000000000ULL) - 2000000000L
                                       : static_cast<long>(rng() % 1000000000);
            if (rng() % 4 == 0) {
                // Near an end of the range.
                const struct timespec &end = rng() % 2 ? field.first : field.last;
                // Moves the seconds to within two of the chosen end, where clamping and rounding
                // meet.
                t.tv_sec = end.tv_sec + static_cast<time_t>(rng() % 5) - 2;
            }
            SCOPED_TRACE(std::string(field.name) + " " + show(t));
            const struct timespec kept = field.kept(t);
            // The kept time must be normalised, whatever the input was.
            ASSERT_LE(0, kept.tv_nsec);
            ASSERT_GT(1000000000, kept.tv_nsec);
            EXPECT_EQ(0, kept.tv_nsec % field.step) << show(kept);
            // The field must give the kept time back unchanged, and keeping it again must change
            // nothing.
            EXPECT_TRUE(sameTime(kept, field.through(kept))) << show(kept);
            EXPECT_TRUE(sameTime(kept, field.kept(kept))) << show(kept);
            // Below the range the result is the first representable time. At or above the last
            // time it is the last one.
            if (nanoseconds(t) < nanoseconds(field.first)) {
                EXPECT_TRUE(sameTime(field.first, kept)) << show(kept);
            } else if (nanoseconds(t) >= nanoseconds(field.last)) {
                EXPECT_TRUE(sameTime(field.last, kept)) << show(kept);
            } else {
                // Inside the range the result is at most t and less than one step below it, which
                // means rounding down to the field's resolution.
                EXPECT_LE(nanoseconds(kept), nanoseconds(t)) << show(kept);
                EXPECT_GT(nanoseconds(kept) + field.step, nanoseconds(t)) << show(kept);
            }
        }
    }
}

struct NtfsParseCase {
    const char *what;
    std::string field;
    bool ok;
    struct timespec m, a, b;
};

// The reader skips the 4-byte reserved word without looking at it, then walks attributes by their
// size. Any tag other than 1 is skipped. A tag-1 attribute needs at least 24 bytes; the bytes
// after the first 24 are skipped. A later tag-1 attribute overwrites an earlier one. A rest of up
// to four bytes is ignored. An attribute that overruns the field makes the call fail, but times
// already read stay stored, as the "overrun after" cases expect.
TEST(NtfsFieldTest, WalksAttributes) {
    const struct timespec U = UNTOUCHED_TS;
    const std::string t1 = ntfsTimes(EPOCH, EPOCH + TICKS_PER_SECOND, EPOCH + 2 * TICKS_PER_SECOND);
    const std::string t2 = ntfsTimes(EPOCH + 3 * TICKS_PER_SECOND, EPOCH + 4 * TICKS_PER_SECOND,
                                     EPOCH + 5 * TICKS_PER_SECOND);
    const struct timespec s0 = {0, 0}, s1 = {1, 0}, s2 = {2, 0};
    const struct timespec s3 = {3, 0}, s4 = {4, 0}, s5 = {5, 0};
    const std::string reserved = le32(0);
    const NtfsParseCase cases[] = {
        {"one time attribute", reserved + ntfsAttr(1, t1), true, s0, s1, s2},
        {"reserved word not examined", le32(0xDEADBEEF) + ntfsAttr(1, t1), true, s0, s1, s2},
        {"other tags skipped", reserved + ntfsAttr(9, "abcd") + ntfsAttr(1, t1) + ntfsAttr(0, ""),
         true, s0, s1, s2},
        {"longer time attribute, walk resumes after it",
         reserved + ntfsAttr(1, t1 + zeros(8)) + ntfsAttr(2, "wxyz"), true, s0, s1, s2},
        {"second time attribute wins", reserved + ntfsAttr(1, t1) + ntfsAttr(1, t2), true, s3, s4,
         s5},
        {"trailing four bytes ignored", reserved + ntfsAttr(1, t1) + bytes({1, 2, 3, 4}), true, s0,
         s1, s2},
        {"time attribute of 20 bytes", reserved + ntfsAttr(1, t1.substr(0, 20)), false, U, U, U},
        {"time attribute of 23 bytes", reserved + ntfsAttr(1, t1.substr(0, 23)), false, U, U, U},
        {"time attribute cut", reserved + le16(1) + le16(24) + t1.substr(0, 23), false, U, U, U},
        {"no time attribute", reserved + ntfsAttr(9, "abcd"), false, U, U, U},
        {"overrun after a time attribute", reserved + ntfsAttr(1, t1) + le16(2) + le16(10) + "abc",
         false, s0, s1, s2},
        // More than four bytes left: read as an attribute, which overruns.
        {"five trailing bytes", reserved + ntfsAttr(1, t1) + bytes({2, 0, 2, 0, 0x55}), false, s0,
         s1, s2},
    };
    for (const auto &c : cases) {
        ExactCopy f(c.field);
        struct timespec m = U, a = U, b = U;
        bool ok = ExtraField::parseNtfsExtraField(len16(c.field.size()), f.data(), m, a, b);
        SCOPED_TRACE(std::string(c.what) + ": " + hex(c.field));
        EXPECT_EQ(ok, c.ok);
        EXPECT_TRUE(sameTime(m, c.m)) << show(m) << " expected " << show(c.m);
        EXPECT_TRUE(sameTime(a, c.a)) << show(a) << " expected " << show(c.a);
        EXPECT_TRUE(sameTime(b, c.b)) << show(b) << " expected " << show(c.b);
    }
}

// The editor's times in every case below, and the attribute it must append.
const struct timespec EDIT_M = {10, 0}, EDIT_A = {20, 0}, EDIT_B = {30, 0};

std::string freshTimes() {
    return ntfsAttr(1, ntfsTimes(EPOCH + 10 * TICKS_PER_SECOND, EPOCH + 20 * TICKS_PER_SECOND,
                                 EPOCH + 30 * TICKS_PER_SECOND));
}

// The room callers give the editor: one fresh 28-byte time attribute more
// than the old field, and at least a whole 32-byte field.
TEST(NtfsEditTest, RoomIsOneTimeAttributeMoreAndAtLeastAWholeField) {
    const struct {
        zip_uint16_t len;
        size_t room;
    } cases[] = {{0, 32}, {3, 32}, {4, 32}, {5, 33}, {32, 60}, {65535, 65563}};
    for (const auto &c : cases) {
        EXPECT_EQ(ExtraField::ntfsEditRoom(c.len), c.room) << "old length " << c.len;
    }
}

// Edits a copy of old in a block of exactly the room the caller must give,
// and checks that the result still holds the edited times.
std::string editNtfs(const std::string &old) {
    // The block ends exactly at the room, with 0xEE past the old bytes, so any write beyond the
    // room, or any reliance on zeros there, is caught.
    ExactCopy f(old, ExtraField::ntfsEditRoom(len16(old.size())));
    zip_uint16_t len =
        ExtraField::editNtfsExtraField(len16(old.size()), f.data(), EDIT_M, EDIT_A, EDIT_B);
    struct timespec m = UNTOUCHED_TS, a = UNTOUCHED_TS, b = UNTOUCHED_TS;
    EXPECT_TRUE(ExtraField::parseNtfsExtraField(len, f.data(), m, a, b))
        << "edited field does not parse: " << hex(asString(f.data(), len));
    EXPECT_TRUE(sameTime(m, EDIT_M) && sameTime(a, EDIT_A) && sameTime(b, EDIT_B))
        << show(m) << " " << show(a) << " " << show(b);
    // The result is copied out before f releases its block.
    return asString(f.data(), len);
}

struct NtfsEditCase {
    const char *what;
    std::string old;
    std::string expected;
};

TEST(NtfsEditTest, KeepsOtherAttributesAndAppendsFreshTimes) {
    const std::string t1 = ntfsTimes(1, 2, 3);
    const std::string t2 = ntfsTimes(4, 5, 6);
    const std::string reserved = le32(0xDEADBEEF);
    const std::string fresh = freshTimes();
    std::string pattern40;
    for (int i = 0; i < 40; ++i) {
        pattern40 += static_cast<char>(i + 1);
    }
    // Fields shorter than 4 bytes get a zero reserved word; otherwise the old one is kept. Every
    // tag-1 attribute is removed and one fresh one is appended last. Kept attributes shift down
    // into the gaps. Four bytes or fewer at the end, or an overrunning attribute, are dropped
    // together with what follows. At the 16-bit limit, kept attributes are dropped from the last
    // one backwards. For example, 4 + 65004 + 527 bytes would be 65563 with the fresh times, so
    // the last one goes, leaving 65036. In the final case, 4 + 65504 + 28 is still 65536, so both
    // go, leaving 32.
    const NtfsEditCase cases[] = {
        {"empty", "", le32(0) + fresh},
        {"one byte", bytes({0x11}), le32(0) + fresh},
        {"three bytes", bytes({0x11, 0x22, 0x33}), le32(0) + fresh},
        {"reserved word only", reserved, reserved + fresh},
        {"short rest dropped", reserved + bytes({9, 0, 4, 0}), reserved + fresh},
        {"time attribute replaced", reserved + ntfsAttr(1, t1), reserved + fresh},
        {"other attribute before the times kept", reserved + ntfsAttr(9, "abcd") + ntfsAttr(1, t1),
         reserved + ntfsAttr(9, "abcd") + fresh},
        // The kept attribute moves 28 bytes down over its own old place.
        {"other attribute after the times moved down",
         reserved + ntfsAttr(1, t1) + ntfsAttr(9, pattern40),
         reserved + ntfsAttr(9, pattern40) + fresh},
        {"several time attributes become one",
         reserved + ntfsAttr(1, t1) + ntfsAttr(7, "xy") + ntfsAttr(1, t2) + ntfsAttr(8, "z"),
         reserved + ntfsAttr(7, "xy") + ntfsAttr(8, "z") + fresh},
        // Four bytes at the end cannot be told from padding.
        {"empty last attribute dropped", reserved + ntfsAttr(7, "xy") + ntfsAttr(8, ""),
         reserved + ntfsAttr(7, "xy") + fresh},
        {"longer time attribute replaced",
         reserved + ntfsAttr(1, t1 + zeros(8)) + ntfsAttr(2, "wxyz"),
         reserved + ntfsAttr(2, "wxyz") + fresh},
        {"short time attribute replaced", reserved + ntfsAttr(1, "abc") + ntfsAttr(2, "wxyz"),
         reserved + ntfsAttr(2, "wxyz") + fresh},
        {"overrunning attribute and what follows dropped",
         reserved + ntfsAttr(9, "abcd") + le16(5) + le16(100) + "0123456789",
         reserved + ntfsAttr(9, "abcd") + fresh},
        // A 16-bit length: kept attributes give way, last first.
        {"field of 65535 bytes fits exactly",
         reserved + ntfsAttr(9, zeros(65499)) + ntfsAttr(1, t1),
         reserved + ntfsAttr(9, zeros(65499)) + fresh},
        {"one attribute too big to keep", reserved + ntfsAttr(9, zeros(65527)), reserved + fresh},
        {"last kept attribute gives way",
         reserved + ntfsAttr(9, zeros(65000)) + ntfsAttr(8, zeros(523)),
         reserved + ntfsAttr(9, zeros(65000)) + fresh},
        {"every kept attribute gives way",
         reserved + ntfsAttr(9, zeros(65500)) + ntfsAttr(5, zeros(23)), reserved + fresh},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", old length " + std::to_string(c.old.size()));
        // Ensures len16 passes the length on whole.
        ASSERT_LE(c.old.size(), 65535u);
        std::string edited = editNtfs(c.old);
        // The sizes are checked separately so that a length error stays readable when the contents
        // differ too.
        EXPECT_EQ(edited.size(), c.expected.size());
        if (edited != c.expected) {
            // Prints at most 120 bytes of each, since some cases are about 65 KB long.
            ADD_FAILURE() << "got      " << hex(edited.substr(0, 120)) << "\nexpected "
                          << hex(c.expected.substr(0, 120));
        }
    }
}

// ------------------------------------------------------- cuts of valid fields

struct CutCase {
    const char *what;
    std::string field;
    // Calls one reader on a cut field. acceptedAt says for which cut lengths that reader must
    // succeed.
    std::function<bool(zip_uint16_t, const zip_uint8_t *)> parse;
    std::function<bool(size_t)> acceptedAt;
};

TEST(ExtraFieldCutTest, EveryCutOfAValidFieldIsHandledCleanly) {
    // The outputs are shared by all the wrappers below and are only written, never checked, except
    // inside pkwareAs.
    bool b1, b2, b3;
    time_t t1, t2, t3;
    uid_t uid;
    gid_t gid;
    dev_t dev;
    const char *target;
    zip_uint16_t targetLen;
    struct timespec m, a, b;
    auto extTime = [&](zip_uint16_t len, const zip_uint8_t *d) {
        return ExtraField::parseExtTimeStamp(len, d, b1, t1, b2, t2, b3, t3);
    };
    auto simpleUnix = [&](zip_uint16_t len, const zip_uint8_t *d) {
        return ExtraField::parseSimpleUnixField(0x5855, len, d, b1, uid, gid, t1, t2);
    };
    auto uidGid2 = [&](zip_uint16_t len, const zip_uint8_t *d) {
        return ExtraField::parseUnixUidGidField(0x7855, len, d, uid, gid);
    };
    auto newUnix = [&](zip_uint16_t len, const zip_uint8_t *d) {
        return ExtraField::parseUnixUidGidField(0x7875, len, d, uid, gid);
    };
    auto pkwareAs = [&](mode_t mode) {
        // mode is copied into each returned reader. targetLen is reset before every call, so the
        // check below tests this call's value.
        return [&, mode](zip_uint16_t len, const zip_uint8_t *d) {
            targetLen = UNTOUCHED_LEN;
            bool ok = ExtraField::parsePkWareUnixField(len, d, mode, t1, t2, uid, gid, dev, target,
                                                       targetLen);
            // A name never reaches past the field.
            return ok && (target == nullptr || targetLen == len - 12);
        };
    };
    auto ntfs = [&](zip_uint16_t len, const zip_uint8_t *d) {
        return ExtraField::parseNtfsExtraField(len, d, m, a, b);
    };
    // from(n) accepts n bytes and more; only(n) accepts the whole field alone.
    auto from = [](size_t n) { return [n](size_t cut) { return cut >= n; }; };
    auto only = [](size_t n) { return [n](size_t cut) { return cut == n; }; };

    const std::string times = ntfsTimes(EPOCH, EPOCH, EPOCH);
    const std::string pkHead = le32(1) + le32(2) + le16(3) + le16(4);
    // Every shorter prefix of a fixed-layout field must be rejected. In the two-attribute NTFS
    // case, cuts of 32 to 36 bytes leave at most four bytes after the times, which are ignored.
    // Cuts of 37 to 39 overrun the second attribute, and 40 is whole.
    const CutCase cases[] = {
        {"0x5455 local", bytes({7}) + le32(1) + le32(2) + le32(3), extTime,
         [](size_t cut) { return cut == 1 ? false : cut == 13; }},
        {"0x5455 no times", bytes({0}) + "xyz", extTime, from(1)},
        {"0x5855", le32(1) + le32(2) + le16(3) + le16(4), simpleUnix, from(8)},
        {"0x7855", le16(3) + le16(4), uidGid2, from(4)},
        {"0x7875 written form", bytes({1, 4}) + le32(1) + bytes({4}) + le32(2), newUnix, only(11)},
        {"0x7875 wide uid", bytes({1, 8}) + le32(1) + zeros(4) + bytes({2}) + le16(2), newUnix,
         only(13)},
        {"0x000d block device", pkHead + le32(8) + le32(1), pkwareAs(S_IFBLK | 0600), only(20)},
        {"0x000d symlink", pkHead + "some/target", pkwareAs(S_IFLNK | 0777), from(12)},
        {"0x000a", le32(0) + ntfsAttr(1, times), ntfs, only(32)},
        // A rest of up to four bytes after the times is padding.
        {"0x000a with a second attribute", le32(0) + ntfsAttr(1, times) + ntfsAttr(2, "abcd"), ntfs,
         [](size_t cut) { return (cut >= 32 && cut <= 36) || cut == 40; }},
    };
    for (const auto &c : cases) {
        // Runs from the empty field up to and including the full one.
        for (size_t cut = 0; cut <= c.field.size(); ++cut) {
            const std::string piece = c.field.substr(0, cut);
            ExactCopy f(piece);
            EXPECT_EQ(c.parse(len16(cut), f.data()), c.acceptedAt(cut))
                << c.what << " cut to " << cut << " bytes: " << hex(piece);
        }
    }
}

// The layout is: reserved word (bytes 0-3), tag 3 (4-13), times (14-41), tag 4 (42-47). Every
// prefix must give a field that parses with the edited times and is no longer than max(cut + 28,
// 32).
TEST(ExtraFieldCutTest, EditorAcceptsEveryCutOfAField) {
    const std::string field = le32(0x01020304) + ntfsAttr(3, "abcdef") +
                              ntfsAttr(1, ntfsTimes(1, 2, 3)) + ntfsAttr(4, "gh");
    for (size_t cut = 0; cut <= field.size(); ++cut) {
        SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes");
        std::string edited = editNtfs(field.substr(0, cut));
        EXPECT_LE(edited.size(), std::max<size_t>(cut + 28, 32));
        // The original reserved word survives once all four of its bytes are present.
        if (cut >= 4) {
            EXPECT_EQ(edited.substr(0, 4), field.substr(0, 4));
        }
        // The tag-3 attribute survives exactly when it was whole.
        EXPECT_EQ(edited.find("abcdef") != std::string::npos, cut >= 14);
        // At 46 or 47 bytes the tag-4 attribute is cut short and dropped, so "gh" appears only in
        // the full 48-byte field.
        EXPECT_EQ(edited.find("gh") != std::string::npos, cut == field.size());
    }
}

// Arbitrary bytes, biased towards small tags and sizes so that the attribute
// walks get past their first step; the sanitizer build is the real check.
TEST(ExtraFieldCutTest, ArbitraryBytesNeverReachOutsideTheField) {
    // A fixed seed makes every failing input repeat.
    std::mt19937 rng(20240607);
    // Small tags and sizes like these make attribute walks step several times instead of
    // overrunning at once.
    const int interesting[] = {0, 1, 2, 4, 8, 12, 20, 24, 28, 0xFF};
    for (int round = 0; round < 20000; ++round) {
        // Lengths range from 0 to 79 bytes, and about half of the bytes come from the list above.
        std::string field(rng() % 80, '\0');
        for (char &ch : field) {
            ch = static_cast<char>(rng() % 2 ? interesting[rng() % 10] : rng());
        }
        if (field.size() > 0 && rng() % 2) {
            field[0] = 1;  // a valid 0x7875 version byte now and then
        }
        SCOPED_TRACE(hex(field));
        ExactCopy f(field);
        const zip_uint16_t len = len16(field.size());
        bool b1, b2, b3;
        time_t t1, t2, t3;
        uid_t uid;
        gid_t gid;
        dev_t dev;
        const char *target = nullptr;
        zip_uint16_t targetLen = 0;
        ExtraField::parseExtTimeStamp(len, f.data(), b1, t1, b2, t2, b3, t3);
        // The 0x000d id goes down the same head-reading path as 0x5855.
        ExtraField::parseSimpleUnixField(0x000d, len, f.data(), b1, uid, gid, t1, t2);
        ExtraField::parseUnixUidGidField(0x7875, len, f.data(), uid, gid);
        if (ExtraField::parsePkWareUnixField(len, f.data(), S_IFLNK | 0777, t1, t2, uid, gid, dev,
                                             target, targetLen)) {
            // With a symbolic-link mode, an accepted name must end exactly at the end of the
            // field.
            EXPECT_EQ(target + targetLen, reinterpret_cast<const char *>(f.data() + len));
        }
        struct timespec m, a, b;
        if (ExtraField::parseNtfsExtraField(len, f.data(), m, a, b)) {
            // Every NTFS time read must be normalised and a whole number of 100-ns ticks.
            for (const auto &t : {m, a, b}) {
                EXPECT_GE(t.tv_nsec, 0);
                EXPECT_LE(t.tv_nsec, 999999900);
                EXPECT_EQ(t.tv_nsec % 100, 0);
            }
        }
        // editNtfs also checks that the edited field parses and holds the edited times.
        std::string edited = editNtfs(field);
        // The edited field grows by at most one 28-byte attribute, or reaches the 32-byte minimum.
        EXPECT_LE(edited.size(), std::max<size_t>(field.size() + 28, 32));
    }
}

}  // namespace

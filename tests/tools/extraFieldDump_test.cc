// archive-dump's extra-field lines: each of the six decoded fields, whole,
// short and malformed, in the central and the local form, read from
// archives built here and handed directly to printExtraField in a block of
// exactly their length (so the sanitizer sees any read past a field); and
// the time lines, including one that cannot be shown.
#include "tools/dump/extraFieldDump.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tools/capturedStream.h"
#include "tests/tools/dumpOutput.h"
#include "tools/dump/timeLine.h"

namespace {

// File-type bits and permissions in octal. Passed as the entry's mode, the type picks what PKWARE
// Unix shows after the owner: a link target for SYMLINK, device numbers for the two device types.
constexpr mode_t REGULAR = 0100644;
constexpr mode_t SYMLINK = 0120777;
constexpr mode_t CHAR_DEVICE = 0020620;
constexpr mode_t BLOCK_DEVICE = 0060660;

// Times and how they read in UTC.
constexpr zip_uint32_t T1 = 1234567890;
// These texts hold only while TZ is UTC, which the UtcTest fixture sets before each test.
const char T1_TEXT[] = "2009-02-13 23:31:30";
constexpr zip_uint32_t T2 = 1000000000;
const char T2_TEXT[] = "2001-09-09 01:46:40";
constexpr zip_uint32_t T3 = 1600000000;
const char T3_TEXT[] = "2020-09-13 12:26:40";
// The largest 32-bit time, read without sign.
constexpr zip_uint32_t TMAX = 0xFFFFFFFF;
// 0xFFFFFFFF read as unsigned lands in 2106. A signed reading would give a time before 1970.
const char TMAX_TEXT[] = "2106-02-07 06:28:15";

// FILETIME ticks of Unix seconds.
constexpr zip_uint64_t NTFS_EPOCH = 116444736000000000ULL;
// One tick is 100 ns, so ticks(0) is NTFS_EPOCH. Adding 1234567 ticks adds 0.1234567 s, which
// shows as the fraction 123456700.
zip_uint64_t ticks(zip_uint64_t seconds) { return NTFS_EPOCH + seconds * 10000000; }

// 32 bytes: four zero bytes, attribute tag 1 of size 24, then the modification, access and
// creation ticks. The cases cut it to 31 bytes, or give the tag size 20, to make the parse fail.
std::string ntfsField(zip_uint64_t m, zip_uint64_t a, zip_uint64_t c) {
    return le32(0) + le16(1) + le16(24) + le64(m) + le64(a) + le64(c);
}

// PKWARE Unix: access time first, then modification time, uid, gid.
std::string pkwareField(zip_uint32_t atime, zip_uint32_t mtime, zip_uint16_t uid,
                        zip_uint16_t gid) {
    // 12 bytes. The cases append the link target or two 32-bit device numbers, and cut it to 11
    // bytes to get the parse failure.
    return le32(atime) + le32(mtime) + le16(uid) + le16(gid);
}

// A bit mask: BOTH is CENTRAL | LOCAL, and each test checks one bit with &.
enum Where { CENTRAL = 1, LOCAL = 2, BOTH = 3 };

// One field to list. what names the case in failure messages; where gives the locations the case
// is valid for; decoded is the expected text after the raw-bytes line.
struct FieldCase {
    const char *what;
    Where where;
    mode_t mode;
    zip_uint16_t id;
    std::string data;
    std::string decoded;  // the lines after the raw bytes
};

// Lets EXPECT_* messages name a failing case by streaming it.
std::ostream &operator<<(std::ostream &os, const FieldCase &c) { return os << c.what; }

// Expected texts shared by many cases. The two FAILED texts are a whole decoded part, while
// PARSE_FAILED follows whatever lines printed before the parse stopped.
const std::string NTFS_FAILED = "    NTFS Extra Field\n      parse failed or no timestamp data\n";
const std::string PKWARE_FAILED = "    PKWare Unix\n      parse failed\n";
const std::string EXT_TIME = "    extended timestamp\n";
const std::string PARSE_FAILED = "      parse failed\n";
const std::string V1 = "    Info-ZIP Unix v1\n";
const std::string V2 = "    Info-ZIP Unix v2\n";
const std::string NEW_UNIX = "    Info-ZIP Unix (new)\n";

// Returns a fresh vector on each call. The archive test keeps one copy so that pointers to its
// elements stay valid.
std::vector<FieldCase> fieldCases() {
    const std::string t1 = le32(T1);
    const std::string t2 = le32(T2);
    const std::string t3 = le32(T3);
    // Worked numbers for the new Unix cases: the 9-byte UID 08 07 ... 01 00 has a zero top byte,
    // so it fits in 64 bits as 0x0102030405060708 = 72623859790382856. With a top byte of 01 it
    // does not fit, and it shows as hex with the highest byte first: 0x01AB00000000000000.
    return {
        // NTFS
        {"NTFS, three times with ticks", BOTH, REGULAR, 0x000a,
         ntfsField(ticks(T1) + 1234567, ticks(T2), ticks(T3) + 1),
         "    NTFS Extra Field\n" + timeLine("mtime:   ", T1_TEXT, "123456700") +
             timeLine("atime:   ", T2_TEXT) + timeLine("cretime: ", T3_TEXT, "000000100")},
        {"NTFS, before 1970", LOCAL, REGULAR, 0x000a,
         ntfsField(NTFS_EPOCH - 1, NTFS_EPOCH, NTFS_EPOCH),
         "    NTFS Extra Field\n" + timeLine("mtime:   ", "1969-12-31 23:59:59", "999999900") +
             timeLine("atime:   ", "1970-01-01 00:00:00") +
             timeLine("cretime: ", "1970-01-01 00:00:00")},
        {"NTFS, times cut short", BOTH, REGULAR, 0x000a,
         ntfsField(ticks(T1), ticks(T2), ticks(T3)).substr(0, 31), NTFS_FAILED},
        {"NTFS, time attribute of 20 bytes", LOCAL, REGULAR, 0x000a,
         le32(0) + le16(1) + le16(20) + std::string(20, '\0'), NTFS_FAILED},
        {"NTFS, no time attribute", BOTH, REGULAR, 0x000a, le32(0) + le16(2) + le16(4) + le32(7),
         NTFS_FAILED},
        {"NTFS, empty", BOTH, REGULAR, 0x000a, "", NTFS_FAILED},

        // PKWARE Unix
        {"PKWARE, regular file", BOTH, REGULAR, 0x000d, pkwareField(T2, T1, 1000, 100),
         "    PKWare Unix\n" + timeLine("atime:   ", T2_TEXT) + timeLine("mtime:   ", T1_TEXT) +
             "      UID 1000\n      GID 100\n"},
        {"PKWARE, largest owner and times", LOCAL, REGULAR, 0x000d,
         pkwareField(0, TMAX, 65535, 65534),
         "    PKWare Unix\n" + timeLine("atime:   ", "1970-01-01 00:00:00") +
             timeLine("mtime:   ", TMAX_TEXT) + "      UID 65535\n      GID 65534\n"},
        {"PKWARE, symbolic link", BOTH, SYMLINK, 0x000d, pkwareField(T2, T1, 0, 0) + "target/x",
         "    PKWare Unix\n" + timeLine("atime:   ", T2_TEXT) + timeLine("mtime:   ", T1_TEXT) +
             "      UID 0\n      GID 0\n      link target: target/x\n"},
        {"PKWARE, link target with a NUL", LOCAL, SYMLINK, 0x000d,
         pkwareField(T2, T1, 0, 0) + std::string("ab\0cd", 5),
         "    PKWare Unix\n" + timeLine("atime:   ", T2_TEXT) + timeLine("mtime:   ", T1_TEXT) +
             "      UID 0\n      GID 0\n      link target: ab\n"},
        {"PKWARE, character device without numbers", BOTH, CHAR_DEVICE, 0x000d,
         pkwareField(T2, T1, 0, 0), PKWARE_FAILED},
        {"PKWARE, character device", BOTH, CHAR_DEVICE, 0x000d,
         pkwareField(T2, T1, 0, 5) + le32(259) + le32(300),
         "    PKWare Unix\n" + timeLine("atime:   ", T2_TEXT) + timeLine("mtime:   ", T1_TEXT) +
             "      UID 0\n      GID 5\n      device: 259, 300\n"},
        {"PKWARE, block device with wide numbers", LOCAL, BLOCK_DEVICE, 0x000d,
         pkwareField(T2, T1, 0, 6) + le32(0x12345) + le32(0x6789A),
         "    PKWare Unix\n" + timeLine("atime:   ", T2_TEXT) + timeLine("mtime:   ", T1_TEXT) +
             "      UID 0\n      GID 6\n      device: 74565, 424090\n"},
        {"PKWARE, block device one byte short", LOCAL, BLOCK_DEVICE, 0x000d,
         pkwareField(T2, T1, 0, 6) + le32(8) + bytes({1, 0, 0}), PKWARE_FAILED},
        {"PKWARE, 11 bytes", BOTH, REGULAR, 0x000d, pkwareField(T2, T1, 1, 2).substr(0, 11),
         PKWARE_FAILED},

        // Extended timestamp
        {"timestamp, local with three times", LOCAL, REGULAR, 0x5455, bytes({7}) + t1 + t2 + t3,
         EXT_TIME + "      flags 7: mod 1 acc 1 cre 1\n" + timeLine("mtime:   ", T1_TEXT) +
             timeLine("atime:   ", T2_TEXT) + timeLine("cretime: ", T3_TEXT)},
        {"timestamp, local with two times", LOCAL, REGULAR, 0x5455, bytes({3}) + t1 + t2,
         EXT_TIME + "      flags 3: mod 1 acc 1 cre 0\n" + timeLine("mtime:   ", T1_TEXT) +
             timeLine("atime:   ", T2_TEXT)},
        {"timestamp, central announcing two", CENTRAL, REGULAR, 0x5455, bytes({3}) + t1,
         EXT_TIME + "      flags 3: mod 1 acc 1 cre 0\n" + timeLine("mtime:   ", T1_TEXT)},
        {"timestamp, central announcing three", CENTRAL, REGULAR, 0x5455, bytes({7}) + t1,
         EXT_TIME + "      flags 7: mod 1 acc 1 cre 1\n" + timeLine("mtime:   ", T1_TEXT)},
        // The central copy shows its modification time only, whatever it holds.
        {"timestamp, central in the local form", CENTRAL, REGULAR, 0x5455,
         bytes({7}) + t1 + t2 + t3,
         EXT_TIME + "      flags 7: mod 1 acc 1 cre 1\n" + timeLine("mtime:   ", T1_TEXT)},
        {"timestamp, no times", BOTH, REGULAR, 0x5455, bytes({0}),
         EXT_TIME + "      flags 0: mod 0 acc 0 cre 0\n"},
        {"timestamp, every flag bit", LOCAL, REGULAR, 0x5455, bytes({0xFF}) + t1 + t2 + t3,
         EXT_TIME + "      flags 255: mod 1 acc 1 cre 1\n" + timeLine("mtime:   ", T1_TEXT) +
             timeLine("atime:   ", T2_TEXT) + timeLine("cretime: ", T3_TEXT)},
        {"timestamp, access only", LOCAL, REGULAR, 0x5455, bytes({2}) + le32(TMAX),
         EXT_TIME + "      flags 2: mod 0 acc 1 cre 0\n" + timeLine("atime:   ", TMAX_TEXT)},
        {"timestamp, creation only", LOCAL, REGULAR, 0x5455, bytes({4}) + t3,
         EXT_TIME + "      flags 4: mod 0 acc 0 cre 1\n" + timeLine("cretime: ", T3_TEXT)},
        {"timestamp, local creation time missing", LOCAL, REGULAR, 0x5455, bytes({7}) + t1 + t2,
         EXT_TIME + "      flags 7: mod 1 acc 1 cre 1\n" + timeLine("mtime:   ", T1_TEXT) +
             timeLine("atime:   ", T2_TEXT) + PARSE_FAILED},
        {"timestamp, local time cut short", LOCAL, REGULAR, 0x5455, bytes({1}) + t1.substr(0, 2),
         EXT_TIME + "      flags 1: mod 1 acc 0 cre 0\n" + PARSE_FAILED},
        {"timestamp, central time missing", CENTRAL, REGULAR, 0x5455, bytes({1}),
         EXT_TIME + "      flags 1: mod 1 acc 0 cre 0\n" + PARSE_FAILED},
        {"timestamp, empty", BOTH, REGULAR, 0x5455, "", EXT_TIME + PARSE_FAILED},

        // Info-ZIP Unix v1
        {"Unix v1, with owner", BOTH, REGULAR, 0x5855, t2 + t1 + le16(501) + le16(20),
         V1 + "      UID 501\n      GID 20\n" + timeLine("atime:   ", T2_TEXT) +
             timeLine("mtime:   ", T1_TEXT)},
        {"Unix v1, times only", BOTH, REGULAR, 0x5855, t2 + t1,
         V1 + timeLine("atime:   ", T2_TEXT) + timeLine("mtime:   ", T1_TEXT)},
        {"Unix v1, owner cut short", LOCAL, REGULAR, 0x5855, t2 + t1 + le16(501),
         V1 + timeLine("atime:   ", T2_TEXT) + timeLine("mtime:   ", T1_TEXT)},
        {"Unix v1, bytes after the owner", LOCAL, REGULAR, 0x5855,
         t2 + t1 + le16(501) + le16(20) + le32(0xDEADBEEF),
         V1 + "      UID 501\n      GID 20\n" + timeLine("atime:   ", T2_TEXT) +
             timeLine("mtime:   ", T1_TEXT)},
        {"Unix v1, 7 bytes", BOTH, REGULAR, 0x5855, (t2 + t1).substr(0, 7), V1 + PARSE_FAILED},

        // Info-ZIP Unix v2
        {"Unix v2", BOTH, REGULAR, 0x7855, le16(1000) + le16(100),
         V2 + "      UID 1000\n      GID 100\n"},
        {"Unix v2, bytes after the owner", LOCAL, REGULAR, 0x7855, le16(7) + le16(8) + le16(9),
         V2 + "      UID 7\n      GID 8\n"},
        {"Unix v2, 3 bytes", BOTH, REGULAR, 0x7855, le16(1000) + bytes({100}), V2},
        {"Unix v2, empty", LOCAL, REGULAR, 0x7855, "", V2},

        // Info-ZIP new Unix
        {"new Unix, 32-bit owner", BOTH, REGULAR, 0x7875,
         bytes({1, 4, 0x00, 0x00, 0x00, 0x80, 4, 0xE8, 0x03, 0x00, 0x00}),
         NEW_UNIX + "      version 1\n      len(UID) 4\n      UID 2147483648\n"
                    "      len(GID) 4\n      GID 1000\n"},
        {"new Unix, 16-bit owner", LOCAL, REGULAR, 0x7875, bytes({1, 2, 0xE8, 0x03, 2, 0x64, 0x00}),
         NEW_UNIX + "      version 1\n      len(UID) 2\n      UID 1000\n"
                    "      len(GID) 2\n      GID 100\n"},
        {"new Unix, empty owner values", LOCAL, REGULAR, 0x7875, bytes({1, 0, 0}),
         NEW_UNIX + "      version 1\n      len(UID) 0\n      UID 0\n"
                    "      len(GID) 0\n      GID 0\n"},
        {"new Unix, any version", LOCAL, REGULAR, 0x7875, bytes({2, 1, 5, 1, 6}),
         NEW_UNIX + "      version 2\n      len(UID) 1\n      UID 5\n"
                    "      len(GID) 1\n      GID 6\n"},
        {"new Unix, 64-bit owner", LOCAL, REGULAR, 0x7875,
         bytes({1, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0}),
         NEW_UNIX + "      version 1\n      len(UID) 8\n      UID 18446744073709551615\n"
                    "      len(GID) 1\n      GID 0\n"},
        {"new Unix, 9 bytes that fit", LOCAL, REGULAR, 0x7875,
         bytes({1, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0}),
         NEW_UNIX + "      version 1\n      len(UID) 9\n      UID 72623859790382856\n"
                    "      len(GID) 0\n      GID 0\n"},
        {"new Unix, 9 bytes that do not fit", LOCAL, REGULAR, 0x7875,
         bytes({1, 9, 0, 0, 0, 0, 0, 0, 0, 0xAB, 1, 10, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x80}),
         NEW_UNIX + "      version 1\n      len(UID) 9\n      UID 0x01AB00000000000000\n"
                    "      len(GID) 10\n      GID 0x800000000000000003E8\n"},
        {"new Unix, ends after the UID", BOTH, REGULAR, 0x7875, bytes({1, 4, 0xE8, 3, 0, 0}),
         NEW_UNIX + "      version 1\n      len(UID) 4\n      UID 1000\n"},
        {"new Unix, GID cut short", LOCAL, REGULAR, 0x7875, bytes({1, 4, 0xE8, 3, 0, 0, 4, 1, 2}),
         NEW_UNIX + "      version 1\n      len(UID) 4\n      UID 1000\n      len(GID) 4\n"},
        {"new Unix, UID cut short", LOCAL, REGULAR, 0x7875, bytes({1, 4, 0xE8, 3}),
         NEW_UNIX + "      version 1\n      len(UID) 4\n"},
        {"new Unix, one byte", BOTH, REGULAR, 0x7875, bytes({1}), NEW_UNIX},
        {"new Unix, empty", LOCAL, REGULAR, 0x7875, "", NEW_UNIX},

        // Fields that are not decoded show their bytes only.
        {"other field", BOTH, REGULAR, 0xCAFE, bytes({0x00, 0x7F, 0x80, 0xFF}), ""},
        {"other field, empty", BOTH, REGULAR, 0xCAFE, "", ""},
        {"field ID 0x0000", LOCAL, REGULAR, 0x0000, bytes({1}), ""},
    };
}

// The header line of one field as the listing prints it: lineStart(0x7855, 4, true) gives "
// 0x7855 len=4 central: ".
std::string lineStart(zip_uint16_t id, size_t len, bool central) {
    char buf[64];
    snprintf(buf, sizeof buf, "  0x%04X len=%zu %s: ", id, len, central ? "central" : "local");
    return buf;
}

// A copy of data in a heap block of exactly its size.
class ExactBlock {
public:
    // An empty field still gets a one-byte block, so data(0) can return one past a real
    // allocation. Any read of an empty field then lands outside the block, where the sanitizer
    // reports it. memcpy of zero bytes copies nothing.
    explicit ExactBlock(const std::string &data)
        : block_(new zip_uint8_t[data.empty() ? 1 : data.size()]) {
        memcpy(block_.get(), data.data(), data.size());
    }
    // An empty field is handed out as the end of its block, never its byte.
    const zip_uint8_t *data(size_t len) const { return len == 0 ? block_.get() + 1 : block_.get(); }

private:
    // An array unique_ptr, so the block is freed with delete[].
    std::unique_ptr<zip_uint8_t[]> block_;
};

using ExtraFieldDump = UtcTest;

TEST_F(ExtraFieldDump, FieldsHandedDirectly) {
    for (const FieldCase &c : fieldCases()) {
        for (bool central : {true, false}) {
            // Skips a location the case was not written for, such as a central-only flags byte
            // with a missing time.
            if ((c.where & (central ? CENTRAL : LOCAL)) == 0) {
                continue;
            }
            // A new exact-size block for each call, so no case can read bytes that another case
            // left behind.
            const ExactBlock block(c.data);
            CapturedStream out;
            CapturedStream err;
            // The length goes separately from the pointer. The cast to 16 bits holds because every
            // case's data is a few dozen bytes at most.
            EXPECT_TRUE(printExtraField(out.file(), err.file(), c.id,
                                        static_cast<zip_uint16_t>(c.data.size()),
                                        block.data(c.data.size()), central, c.mode))
                << c;
            EXPECT_EQ(rawBytesLine(c.data) + c.decoded, out.text())
                << c << (central ? " (central)" : " (local)");
            EXPECT_EQ("", err.text()) << c;
        }
    }
}

// Every case in an archive of its own location: one entry per case, in
// order, so that entry i shows case i.
TEST_F(ExtraFieldDump, FieldsReadFromArchives) {
    // Held outside the loops so that the pointers in placed stay valid until the blocks are
    // checked.
    const std::vector<FieldCase> cases = fieldCases();
    TempDir tmp;
    for (bool central : {true, false}) {
        const zip_flags_t location = central ? ZIP_FL_CENTRAL : ZIP_FL_LOCAL;
        // placed[i] is the case stored in entry i, matching the order in which the listing shows
        // entries.
        std::vector<const FieldCase *> placed;
        ArchiveBuilder b;
        for (const FieldCase &c : cases) {
            if ((c.where & (central ? CENTRAL : LOCAL)) != 0) {
                // Distinct names e0, e1, ... keep one entry per case, in the order added.
                b.file("e" + std::to_string(placed.size()))
                    .unixMode(c.mode)
                    .extra(c.id, c.data, location);
                placed.push_back(&c);
            }
        }
        const std::string path = tmp.file(central ? "central.zip" : "local.zip");
        b.write(path);

        // The whole listing path runs here: the archive is opened, each entry is listed, and the
        // extra fields are read from the stored location.
        const DumpResult r = dumpInProcess(path);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        const std::vector<std::string> blocks = entryBlocks(r.out);
        // ASSERT stops the test before placed[i] or blocks[i] could be indexed past the shorter of
        // the two.
        ASSERT_EQ(placed.size(), blocks.size()) << r.out;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const FieldCase &c = *placed[i];
            // Each entry carries exactly one field in this location, so its block must end with
            // just that field's header, bytes and decoded lines.
            EXPECT_EQ(lineStart(c.id, c.data.size(), central) + rawBytesLine(c.data) + c.decoded,
                      afterStatistics(blocks[i]))
                << c << (central ? " (central)" : " (local)");
        }
    }
}

// Shows that the listing prints all central fields before all local ones. Within each location,
// fields keep the order they were added, and fields with the same ID each show separately.
TEST_F(ExtraFieldDump, CentralFieldsComeFirstEachInArchiveOrder) {
    TempDir tmp;
    const std::string path = tmp.file("order.zip");
    ArchiveBuilder b;
    // Adds local and central fields interleaved, so that the expected text cannot come from
    // insertion order alone.
    b.file("e")
        .unixMode(REGULAR)
        .extra(0xBEEF, bytes({1}), ZIP_FL_LOCAL)
        .extra(0x7855, le16(3) + le16(4), ZIP_FL_CENTRAL)
        .extra(0xCAFE, "", ZIP_FL_LOCAL)
        .extra(0xCAFE, bytes({2, 3}), ZIP_FL_CENTRAL)
        .extra(0x7855, le16(5) + le16(6), ZIP_FL_LOCAL);
    b.write(path);

    const DumpResult r = dumpInProcess(path);
    EXPECT_EQ(0, r.status);
    const std::vector<std::string> blocks = entryBlocks(r.out);
    ASSERT_EQ(1u, blocks.size()) << r.out;
    EXPECT_EQ(
        "  0x7855 len=4 central: 0x03, 0x00, 0x04, 0x00, \n"
        "    Info-ZIP Unix v2\n"
        "      UID 3\n"
        "      GID 4\n"
        "  0xCAFE len=2 central: 0x02, 0x03, \n"
        "  0xBEEF len=1 local: 0x01, \n"
        "  0xCAFE len=0 local: \n"
        "  0x7855 len=4 local: 0x05, 0x00, 0x06, 0x00, \n"
        "    Info-ZIP Unix v2\n"
        "      UID 5\n"
        "      GID 6\n",
        afterStatistics(blocks[0]));
}

// When the builder makes an entry's local extra fields unreadable, the listing still ends with
// status 0. It shows the central field, lists no local field, and goes on to the next entry.
TEST_F(ExtraFieldDump, UnreadableLocalFieldsListNothing) {
    TempDir tmp;
    const std::string path = tmp.file("broken-local.zip");
    ArchiveBuilder b;
    b.file("e")
        .unixMode(REGULAR)
        .extra(0x7855, le16(3) + le16(4), ZIP_FL_CENTRAL)
        .extra(0x7855, le16(5) + le16(6), ZIP_FL_LOCAL)
        .breakLocalExtraFields();
    // A second entry shows that the listing continues past the broken one.
    b.file("next").unixMode(REGULAR);
    b.write(path);

    const DumpResult r = dumpInProcess(path);
    EXPECT_EQ(0, r.status) << r.err;
    const std::vector<std::string> blocks = entryBlocks(r.out);
    ASSERT_EQ(2u, blocks.size()) << r.out;
    EXPECT_EQ(
        "  0x7855 len=4 central: 0x03, 0x00, 0x04, 0x00, \n"
        "    Info-ZIP Unix v2\n"
        "      UID 3\n"
        "      GID 4\n",
        afterStatistics(blocks[0]));
    // An entry without extra fields leaves nothing after its statistics.
    EXPECT_EQ("", afterStatistics(blocks[1]));
}

// The nanoseconds are padded to nine digits, a seconds value of -1 reads as the last second of
// 1969, and 253402300799 reads as the last second of 9999. printTime takes whole seconds and shows
// a zero fraction.
TEST_F(ExtraFieldDump, TimeLines) {
    const struct {
        struct timespec time;
        std::string line;
    } cases[] = {
        {{0, 0}, timeLine("t: ", "1970-01-01 00:00:00")},
        {{T1, 5}, timeLine("t: ", T1_TEXT, "000000005")},
        {{T1, 999999999}, timeLine("t: ", T1_TEXT, "999999999")},
        {{-1, 0}, timeLine("t: ", "1969-12-31 23:59:59")},
        {{253402300799, 0}, timeLine("t: ", "9999-12-31 23:59:59")},
    };
    // New streams for each case, so each expectation sees one line only.
    for (const auto &c : cases) {
        CapturedStream out;
        CapturedStream err;
        EXPECT_TRUE(printTimespec(out.file(), err.file(), "t: ", c.time)) << c.line;
        EXPECT_EQ(c.line, out.text());
        EXPECT_EQ("", err.text());
    }
    CapturedStream out;
    CapturedStream err;
    EXPECT_TRUE(printTime(out.file(), err.file(), "whole: ", T2));
    EXPECT_EQ(timeLine("whole: ", T2_TEXT), out.text());
}

TEST_F(ExtraFieldDump, TimeLinesFollowTheLocalZone) {
    // EST5 is a fixed offset five hours west with no daylight saving: T1, 23:31:30 UTC, reads as
    // 18:31:30 -0500.
    setenv("TZ", "EST5", 1);
    tzset();
    CapturedStream out;
    CapturedStream err;
    EXPECT_TRUE(printTime(out.file(), err.file(), "mtime:   ", T1));
    EXPECT_EQ("      mtime:   2009-02-13 18:31:30.000000000 -0500\n", out.text());
    // The EXPECTs above are non-fatal, so this line always runs and puts UTC back for code that
    // runs later in the process.
    useUtc();
}

TEST_F(ExtraFieldDump, TimeBeyondLocalTimeFailsTheListing) {
    CapturedStream out;
    CapturedStream err;
    // Seconds too large for localtime to convert. printTimespec returns false, writes nothing to
    // out, and reports the error on err.
    const struct timespec far = {LLONG_MAX, 0};
    EXPECT_FALSE(printTimespec(out.file(), err.file(), "mtime:   ", far));
    EXPECT_EQ("", out.text());
    EXPECT_EQ(std::string("localtime: ") + strerror(EOVERFLOW) + "\n", err.text());
}

}  // namespace

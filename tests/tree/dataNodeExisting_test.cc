// The data node of an archive entry: which extra field wins for times,
// owner and group, device number and a symbolic link's target, and when a
// FIFO entry stays a FIFO.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/dataNodeTestAccess.h"
#include "tests/tree/existingEntries.h"
#include "tests/tree/unixFieldBytes.h"
#include "tree/dataNode.h"

using namespace fields;

namespace {

// Placement flags for each extra field: L puts it in the entry's local header and C puts it in the
// central directory. Most cases below differ only in placement and order.
const zip_flags_t L = ZIP_FL_LOCAL;
const zip_flags_t C = ZIP_FL_CENTRAL;
// Mode for plain entries: regular file, permissions 0644.
const mode_t REG = S_IFREG | 0644;

// Builds a timespec. nsec defaults to 0, so ts(sec) equals a time read back from a whole-second
// field.
struct timespec ts(time_t sec, long nsec = 0) {
    struct timespec t;
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return t;
}

// Marks an expected time that is the entry's own modification time.
const struct timespec ENTRY = ts(-1, -1);

// Each field kind gets its own range of seconds (NTFS 1600000000s, extended timestamp 1500000000s,
// 0x5855 1400000000s, PKWARE 1300000000s), so a result shows which field it came from. The NTFS
// times also carry nanoseconds in steps of 100, which a whole-second field cannot give.
const struct timespec NT_M = ts(1600000001, 123456700);
const struct timespec NT_A = ts(1600000002, 223456700);
const struct timespec NT_B = ts(1600000003, 323456700);
const uint32_t UT_M = 1500000011, UT_A = 1500000012, UT_C = 1500000013;
const uint32_t UX_M = 1400000021, UX_A = 1400000022;
const uint32_t PK_M = 1300000031, PK_A = 1300000032;

// Encoded field bodies shared by the cases. utAll sets all three extended timestamp times, and pk
// carries owner 7 and group 8 besides its two times.
const std::string ntfsAll = ntfs(NT_M, NT_A, NT_B);
const std::string utAll = extTime(true, UT_M, true, UT_A, true, UT_C);
const std::string ux = unix1(UX_A, UX_M);
const std::string pk = pkware(PK_A, PK_M, 7, 8);

// One entry's extra fields, in the order they are written, and the times its node must report.
// ENTRY stands for the entry's own modification time, and hasBtime is the expected has_btime().
struct TimeCase {
    const char *what;
    std::vector<ArchiveBuilder::Extra> extras;
    struct timespec mtime, atime, btime;
    bool hasBtime;
};

// Rules read from these cases: a decodable NTFS field wins wherever it sits. A local field
// replaces a central one of the same kind. The extended timestamp and 0x5855 count only in the
// local block. Between 0x5855 and PKWARE the later one read wins, with central fields read before
// local ones. The extended timestamp sets only the times it carries and outranks PKWARE. The
// creation time is known only from NTFS or an extended timestamp that has one.
const std::vector<TimeCase> timeCases = {
    {"no extra fields", {}, ENTRY, ENTRY, ENTRY, false},
    {"NTFS central, extended timestamp local",
     {{NTFS, ntfsAll, C}, {EXT_TIME, utAll, L}},
     NT_M,
     NT_A,
     NT_B,
     true},
    {"extended timestamp before NTFS, both local",
     {{EXT_TIME, utAll, L}, {NTFS, ntfsAll, L}},
     NT_M,
     NT_A,
     NT_B,
     true},
    {"NTFS before extended timestamp, both local",
     {{NTFS, ntfsAll, L}, {EXT_TIME, utAll, L}},
     NT_M,
     NT_A,
     NT_B,
     true},
    {"NTFS central over Info-ZIP and PKWARE local",
     {{NTFS, ntfsAll, C}, {UNIX1, ux, L}, {PKWARE, pk, L}},
     NT_M,
     NT_A,
     NT_B,
     true},
    {"NTFS local after PKWARE central",
     {{PKWARE, pk, C}, {NTFS, ntfsAll, L}},
     NT_M,
     NT_A,
     NT_B,
     true},
    {"local NTFS replaces central NTFS",
     {{NTFS, ntfs(ts(1), ts(2), ts(3)), C}, {NTFS, ntfsAll, L}},
     NT_M,
     NT_A,
     NT_B,
     true},
    {"extended timestamp with mtime only, then 0x5855",
     {{EXT_TIME, extTime(true, UT_M, false, 0, false, 0), L}, {UNIX1, ux, L}},
     ts(UT_M),
     ts(UX_A),
     ENTRY,
     false},
    {"0x5855, then extended timestamp with mtime only",
     {{UNIX1, ux, L}, {EXT_TIME, extTime(true, UT_M, false, 0, false, 0), L}},
     ts(UT_M),
     ts(UX_A),
     ENTRY,
     false},
    {"PKWARE central, then extended timestamp with atime only",
     {{PKWARE, pk, C}, {EXT_TIME, extTime(false, 0, true, UT_A, false, 0), L}},
     ts(PK_M),
     ts(UT_A),
     ENTRY,
     false},
    {"extended timestamp over PKWARE that comes later",
     {{EXT_TIME, utAll, L}, {PKWARE, pk, L}},
     ts(UT_M),
     ts(UT_A),
     ts(UT_C),
     true},
    {"0x5855 then PKWARE, both local: the later wins",
     {{UNIX1, ux, L}, {PKWARE, pk, L}},
     ts(PK_M),
     ts(PK_A),
     ENTRY,
     false},
    {"PKWARE then 0x5855, both local: the later wins",
     {{PKWARE, pk, L}, {UNIX1, ux, L}},
     ts(UX_M),
     ts(UX_A),
     ENTRY,
     false},
    {"PKWARE central is read before 0x5855 local",
     {{UNIX1, ux, L}, {PKWARE, pk, C}},
     ts(UX_M),
     ts(UX_A),
     ENTRY,
     false},
    {"extended timestamp with creation time only",
     {{EXT_TIME, extTime(false, 0, false, 0, true, UT_C), L}},
     ENTRY,
     ENTRY,
     ts(UT_C),
     true},
    {"undecodable NTFS does not block the extended timestamp",
     {{NTFS, ntfs(NT_M, NT_A, NT_B, 20), L}, {EXT_TIME, utAll, L}},
     ts(UT_M),
     ts(UT_A),
     ts(UT_C),
     true},
    {"extended timestamp in the central directory is not read",
     {{EXT_TIME, utAll, C}},
     ENTRY,
     ENTRY,
     ENTRY,
     false},
    {"0x5855 in the central directory is not read", {{UNIX1, ux, C}}, ENTRY, ENTRY, ENTRY, false},
    {"0x5855 of 8 bytes sets times", {{UNIX1, ux, L}}, ts(UX_M), ts(UX_A), ENTRY, false},
    {"truncated extended timestamp is skipped",
     {{EXT_TIME, utAll.substr(0, 7), L}},
     ENTRY,
     ENTRY,
     ENTRY,
     false},
};

// Turns the ENTRY marker into the entry's own time with zero nanoseconds. Any other value passes
// through, so expected(ENTRY, 1700) gives 1700s+0ns and expected(NT_M, 1700) gives NT_M.
struct timespec expected(const struct timespec &want, time_t entryMtime) {
    return want == ENTRY ? ts(entryMtime) : want;
}

// All cases share one archive with one entry per case, so node i and entryMtime(i) belong to
// timeCases[i].
TEST(DataNodeExistingTest, TimePrecedence) {
    TempDir tmp;
    std::vector<EntryDef> defs;
    for (const TimeCase &c : timeCases) {
        defs.push_back({REG, "data", c.extras});
    }
    ExistingEntries archive(tmp, defs);
    for (size_t i = 0; i < timeCases.size(); ++i) {
        const TimeCase &c = timeCases[i];
        const DataNode &n = *archive.nodes[i];
        time_t entry = archive.entryMtime(i);
        EXPECT_EQ(expected(c.mtime, entry), n.mtime()) << c.what;
        EXPECT_EQ(expected(c.atime, entry), n.atime()) << c.what;
        EXPECT_EQ(expected(c.btime, entry), n.btime()) << c.what;
        EXPECT_EQ(c.hasBtime, n.has_btime()) << c.what;
        // No field sets the change time.
        EXPECT_EQ(ts(entry), n.ctime()) << c.what;
        // Reading the fields while the node is made is not a change: both flags stay clear, and
        // the contents are not loaded.
        EXPECT_FALSE(n.isMetadataChanged()) << c.what;
        EXPECT_FALSE(n.isChanged()) << c.what;
        EXPECT_EQ(NodeState::CLOSED, DataNodeTestAccess::state(n)) << c.what;
        // Every entry holds the four bytes "data".
        EXPECT_EQ(4u, n.size()) << c.what;
    }
}

// Expected owner and group of one entry. 0 and 0 means no field gave an owner.
struct OwnerCase {
    const char *what;
    std::vector<ArchiveBuilder::Extra> extras;
    uid_t uid;
    gid_t gid;
};

// Rules read from these cases: 0x7875 wins over 0x7855 in either order. 0x7855 and a 12-byte
// 0x5855 each win over PKWARE in either order. 0x7855 after 0x5855 wins. Two fields of one kind
// give the later one's values, and local replaces central. Central 0x7875 is not read. Fields too
// short or of another version are skipped and leave earlier values in place.
const std::vector<OwnerCase> ownerCases = {
    {"no extra fields", {}, 0, 0},
    {"0x7855 then 0x7875", {{UNIX2, unix2(1, 2), L}, {NEW_UNIX, newUnix(3, 4), L}}, 3, 4},
    {"0x7875 then 0x7855", {{NEW_UNIX, newUnix(3, 4), L}, {UNIX2, unix2(1, 2), L}}, 3, 4},
    {"two 0x7875: the later", {{NEW_UNIX, newUnix(3, 4), L}, {NEW_UNIX, newUnix(5, 6), L}}, 5, 6},
    {"0x7875 keeps 32-bit values", {{NEW_UNIX, newUnix(70000, 80000), L}}, 70000, 80000},
    {"PKWARE central, 0x7875 local", {{PKWARE, pk, C}, {NEW_UNIX, newUnix(3, 4), L}}, 3, 4},
    {"PKWARE then 0x7855", {{PKWARE, pk, L}, {UNIX2, unix2(1, 2), L}}, 1, 2},
    {"0x7855 then PKWARE", {{UNIX2, unix2(1, 2), L}, {PKWARE, pk, L}}, 1, 2},
    {"0x5855 of 12 bytes then PKWARE",
     {{UNIX1, unix1(UX_A, UX_M, 9, 10), L}, {PKWARE, pk, L}},
     9,
     10},
    {"PKWARE then 0x5855 of 12 bytes",
     {{PKWARE, pk, L}, {UNIX1, unix1(UX_A, UX_M, 9, 10), L}},
     9,
     10},
    {"0x5855 of 8 bytes carries no owner", {{UNIX1, ux, L}, {PKWARE, pk, L}}, 7, 8},
    {"0x5855 of 11 bytes carries no owner", {{UNIX1, ux + "abc", L}}, 0, 0},
    {"0x5855 then 0x7855", {{UNIX1, unix1(UX_A, UX_M, 9, 10), L}, {UNIX2, unix2(1, 2), L}}, 1, 2},
    {"two 0x5855: the later",
     {{UNIX1, unix1(UX_A, UX_M, 9, 10), L}, {UNIX1, unix1(UX_A, UX_M, 11, 12), L}},
     11,
     12},
    {"PKWARE central, PKWARE local: the local",
     {{PKWARE, pk, C}, {PKWARE, pkware(PK_A, PK_M, 13, 14), L}},
     13,
     14},
    {"0x7875 in the central directory is not read", {{NEW_UNIX, newUnix(3, 4), C}}, 0, 0},
    {"0x7875 of version 2 is skipped",
     {{NEW_UNIX, bytes({2, 4}) + le32(3) + bytes({4}) + le32(4), L}},
     0,
     0},
    {"PKWARE of 11 bytes is skipped", {{PKWARE, pk.substr(0, 11), L}}, 0, 0},
    {"undecodable 0x7875 leaves the earlier owner",
     {{UNIX2, unix2(1, 2), L}, {NEW_UNIX, bytes({1, 4, 3}), L}},
     1,
     2},
};

// Same layout as the time test: one empty entry per case, indexed like ownerCases.
TEST(DataNodeExistingTest, OwnerAndGroupPrecedence) {
    TempDir tmp;
    std::vector<EntryDef> defs;
    for (const OwnerCase &c : ownerCases) {
        defs.push_back({REG, "", c.extras});
    }
    ExistingEntries archive(tmp, defs);
    for (size_t i = 0; i < ownerCases.size(); ++i) {
        const OwnerCase &c = ownerCases[i];
        EXPECT_EQ(c.uid, archive.nodes[i]->uid()) << c.what;
        EXPECT_EQ(c.gid, archive.nodes[i]->gid()) << c.what;
    }
}

// The times a PKWARE field sets stand next to the owner of a stronger field.
TEST(DataNodeExistingTest, PkWareTimesStandBesideAnotherOwnerField) {
    TempDir tmp;
    // Owner and times are chosen separately: the central PKWARE field still supplies both times,
    // while the local 0x7875 supplies the owner.
    ExistingEntries archive(tmp, {{REG, "", {{PKWARE, pk, C}, {NEW_UNIX, newUnix(3, 4), L}}}});
    const DataNode &n = *archive.nodes[0];
    EXPECT_EQ(ts(PK_M), n.mtime());
    EXPECT_EQ(ts(PK_A), n.atime());
    EXPECT_EQ(3u, n.uid());
}

// One entry's stored mode, contents and fields, and what its node must report. For a link made
// virtual, wantContents is the target.
struct TypeCase {
    const char *what;
    mode_t mode;
    std::string contents;
    std::vector<ArchiveBuilder::Extra> extras;
    mode_t wantMode;
    dev_t wantDevice;
    NodeState wantState;
    std::string wantContents;  // read through open/read/close
};

const mode_t LNK = S_IFLNK | 0777;
const mode_t FIFO = S_IFIFO | 0640;

// Rules read from these cases: a device number comes from the PKWARE field's tail, local over
// central, and is 0 without a tail. An empty link takes its target from the last PKWARE tail read
// and becomes VIRTUAL_SYMLINK. A link with contents keeps them. A FIFO stays a FIFO only while it
// is empty and has a PKWARE field, even an empty or undecodable one. Otherwise it becomes a
// regular file that keeps its permission and set-ID bits.
const std::vector<TypeCase> typeCases = {
    {"block device",
     S_IFBLK | 0660,
     "",
     {{PKWARE, pkware(1, 2, 0, 0, deviceTail(8, 1)), L}},
     S_IFBLK | 0660,
     makedev(8, 1),
     NodeState::CLOSED,
     ""},
    {"character device: the local field's number",
     S_IFCHR | 0600,
     "",
     {{PKWARE, pkware(1, 2, 0, 0, deviceTail(259, 300)), C},
      {PKWARE, pkware(1, 2, 0, 0, deviceTail(4, 5)), L}},
     S_IFCHR | 0600,
     makedev(4, 5),
     NodeState::CLOSED,
     ""},
    {"character device, PKWARE field without a number",
     S_IFCHR | 0600,
     "",
     {{PKWARE, pkware(1, 2, 0, 0), L}},
     S_IFCHR | 0600,
     0,
     NodeState::CLOSED,
     ""},
    {"regular file ignores a PKWARE target",
     REG,
     "",
     {{PKWARE, pkware(1, 2, 0, 0, "abc"), L}},
     REG,
     0,
     NodeState::CLOSED,
     ""},
    {"empty link, target in PKWARE",
     LNK,
     "",
     {{PKWARE, pkware(1, 2, 0, 0, "abc"), L}},
     LNK,
     0,
     NodeState::VIRTUAL_SYMLINK,
     "abc"},
    {"empty link, local target replaces central",
     LNK,
     "",
     {{PKWARE, pkware(1, 2, 0, 0, "central-target"), C}, {PKWARE, pkware(1, 2, 0, 0, "loc"), L}},
     LNK,
     0,
     NodeState::VIRTUAL_SYMLINK,
     "loc"},
    {"empty link, later local target wins",
     LNK,
     "",
     {{PKWARE, pkware(1, 2, 0, 0, "first-and-long"), L}, {PKWARE, pkware(1, 2, 0, 0, "2nd"), L}},
     LNK,
     0,
     NodeState::VIRTUAL_SYMLINK,
     "2nd"},
    {"empty link, a field without target keeps the earlier one",
     LNK,
     "",
     {{PKWARE, pkware(1, 2, 0, 0, "keep"), C}, {PKWARE, pkware(1, 2, 0, 0), L}},
     LNK,
     0,
     NodeState::VIRTUAL_SYMLINK,
     "keep"},
    {"link with contents keeps them",
     LNK,
     "real",
     {{PKWARE, pkware(1, 2, 0, 0, "xyz"), L}},
     LNK,
     0,
     NodeState::CLOSED,
     "real"},
    {"empty link, PKWARE field of 12 bytes",
     LNK,
     "",
     {{PKWARE, pkware(1, 2, 0, 0), L}},
     LNK,
     0,
     NodeState::CLOSED,
     ""},
    {"empty link without fields", LNK, "", {}, LNK, 0, NodeState::CLOSED, ""},
    {"empty FIFO with local PKWARE", FIFO, "", {{PKWARE, pk, L}}, FIFO, 0, NodeState::CLOSED, ""},
    {"empty FIFO with central PKWARE", FIFO, "", {{PKWARE, pk, C}}, FIFO, 0, NodeState::CLOSED, ""},
    {"empty FIFO with an undecodable PKWARE",
     FIFO,
     "",
     {{PKWARE, pk.substr(0, 4), L}},
     FIFO,
     0,
     NodeState::CLOSED,
     ""},
    {"empty FIFO with an empty PKWARE",
     FIFO,
     "",
     {{PKWARE, "", L}},
     FIFO,
     0,
     NodeState::CLOSED,
     ""},
    {"empty FIFO without PKWARE",
     FIFO,
     "",
     {{UNIX1, ux, L}},
     S_IFREG | 0640,
     0,
     NodeState::CLOSED,
     ""},
    {"FIFO with contents",
     FIFO | S_ISUID,
     "x",
     {{PKWARE, pk, L}},
     S_IFREG | 0640 | S_ISUID,
     0,
     NodeState::CLOSED,
     "x"},
};

// readAll goes through open, read and close on the shared handle. The state is checked again
// afterwards, so a virtual link must still be virtual after its open and close.
TEST(DataNodeExistingTest, DevicesLinksAndFifos) {
    TempDir tmp;
    std::vector<EntryDef> defs;
    for (const TypeCase &c : typeCases) {
        defs.push_back({c.mode, c.contents, c.extras});
    }
    ExistingEntries archive(tmp, defs);
    for (size_t i = 0; i < typeCases.size(); ++i) {
        const TypeCase &c = typeCases[i];
        DataNode &n = *archive.nodes[i];
        EXPECT_EQ(c.wantMode, n.mode()) << c.what;
        EXPECT_EQ(c.wantDevice, n.device()) << c.what;
        EXPECT_EQ(c.wantState, DataNodeTestAccess::state(n)) << c.what;
        // For a virtual link the size is the target's length: 3 for "abc".
        EXPECT_EQ(c.wantContents.size(), n.size()) << c.what;
        // A target from a field is not a change to write back.
        EXPECT_FALSE(n.isChanged()) << c.what;
        EXPECT_FALSE(n.isMetadataChanged()) << c.what;
        EXPECT_EQ(c.wantContents, readAll(n, archive.zip)) << c.what;
        EXPECT_EQ(c.wantState, DataNodeTestAccess::state(n)) << c.what << " after close";
    }
}

// Only operations that set the metadata flag make a virtual link worth
// writing back; a rename's change time does not.
TEST(DataNodeExistingTest, VirtualSymlinkIsChangedOnlyWithMetadata) {
    TempDir tmp;
    // An empty link whose local PKWARE field carries the target "abc".
    ExistingEntries archive(tmp, {{LNK, "", {{PKWARE, pkware(1, 2, 0, 0, "abc"), L}}}});
    DataNode &n = *archive.nodes[0];
    ASSERT_EQ(NodeState::VIRTUAL_SYMLINK, DataNodeTestAccess::state(n));
    // Only a change time is set here, which must not make the node worth writing back.
    n.touchCTime();
    EXPECT_FALSE(n.isChanged());
    // Opens of a virtual link are not counted and never reach the archive.
    EXPECT_EQ(0, n.open(nullptr));
    EXPECT_EQ(0, n.close());
    EXPECT_EQ(NodeState::VIRTUAL_SYMLINK, DataNodeTestAccess::state(n));
    // setUid sets the metadata flag, and that alone makes the virtual link changed.
    n.setUid(5);
    EXPECT_TRUE(n.isChanged());
}

// When libzip cannot read the local extra block, what the central
// directory and the entry's statistics gave stays.
TEST(DataNodeExistingTest, UnreadableLocalFieldsKeepCentralValues) {
    // The archive is built by hand so that both entries' local extra blocks can be made unreadable
    // to libzip.
    TempDir tmp;
    std::string path = tmp.file("broken.zip");
    ArchiveBuilder b;
    b.file("central", "x")
        .extra(NTFS, ntfsAll, C)
        .extra(PKWARE, pkware(PK_A, PK_M, 7, 8, "t"), C)
        .extra(EXT_TIME, utAll, L)
        .extra(NEW_UNIX, newUnix(3, 4), L)
        .breakLocalExtraFields();
    b.file("local-only", "x").extra(UNIX1, unix1(UX_A, UX_M, 9, 10), L).breakLocalExtraFields();
    b.write(path);

    // Opens the archive written above rather than building one from the definitions.
    ExistingEntries archive(path, {{REG, "", {}}, {REG, "", {}}});
    // Guards the premise: if libzip could still read the local block, the expectations below would
    // prove nothing.
    for (zip_uint64_t i = 0; i < 2; ++i) {
        ASSERT_LT(zip_file_extra_fields_count(archive.zip, i, ZIP_FL_LOCAL), 0)
            << "entry " << i << ": libzip still reads the local fields";
    }
    // Central NTFS times and the central PKWARE owner 7/8 stay. The local extended timestamp and
    // 0x7875 are never seen.
    const DataNode &central = *archive.nodes[0];
    EXPECT_EQ(NT_M, central.mtime());
    EXPECT_EQ(NT_A, central.atime());
    EXPECT_EQ(NT_B, central.btime());
    EXPECT_EQ(7u, central.uid());
    EXPECT_EQ(8u, central.gid());

    // The second entry's only field was local, so its times fall back to the entry's own time and
    // its owner to 0.
    const DataNode &local = *archive.nodes[1];
    EXPECT_EQ(ts(archive.entryMtime(1)), local.mtime());
    EXPECT_EQ(ts(archive.entryMtime(1)), local.atime());
    EXPECT_EQ(0u, local.uid());
}

TEST(DataNodeExistingDeathTest, EntryWithoutStatisticsStops) {
    TempDir tmp;
    ExistingEntries archive(tmp, {{REG, "", {}}});
    // Index 5 is beyond the archive's single entry, so its statistics are not valid and
    // createExisting stops at its assertion. The parentheses are escaped because the message is a
    // regular expression.
    EXPECT_DEATH(DataNode::createExisting(archive.zip, 5, REG),
                 "\\(stat.valid & needValid\\) == needValid");
}

}  // namespace

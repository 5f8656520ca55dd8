// The data node's state machine: loading once and freeing at the last
// close, the open-count limit, failed loads, and which times and flags the
// content and metadata operations touch.
#include <errno.h>
#include <sys/stat.h>

#include <limits>

#include <gtest/gtest.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/dataNodeTestAccess.h"
#include "tests/tree/existingEntries.h"
#include "tests/tree/unixFieldBytes.h"
#include "tree/dataNode.h"

namespace {

const mode_t REG = S_IFREG | 0644;
// Sixteen bytes, so reads asking for more show where the contents end.
const std::string CONTENTS = "0123456789abcdef";

struct timespec ts(time_t sec, long nsec) {
    struct timespec t;
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return t;
}

// Steps of the times that a node keeps: whole seconds in the 32-bit fields
// of an entry without a known creation time, 100 ns in the NTFS field of
// every other node.
const long WHOLE_SECONDS = 1000000000;
// NTFS_TICKS is in nanoseconds.
const long NTFS_TICKS = 100;

// A clock reading cut to the step, as the node keeps a reading taken after
// it.
struct timespec cutTo(struct timespec t, long step) {
    // A clock reading cut to the step, so it can serve as a lower bound for a time the node cut
    // itself. For example, 12s+345678901ns becomes 12s+345678900ns with step 100, and 12s+0ns with
    // WHOLE_SECONDS.
    t.tv_nsec -= t.tv_nsec % step;
    return t;
}

// Reads up to size bytes at offset and keeps only the bytes read. A result of 0 or an error gives
// an empty string.
std::string readAt(DataNode &n, size_t size, size_t offset) {
    std::string out(size, '\0');
    int got = n.read(&out[0], size, offset);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

TEST(DataNodeTest, NodesMadeWhileMounted) {
    struct Case {
        const char *what;
        // createNew and createTmpDir share this signature, so one table covers both.
        std::shared_ptr<DataNode> (*make)(mode_t, uid_t, gid_t, dev_t);
        mode_t mode;
        bool metadataChanged;
    };
    // Only createTmpDir leaves the metadata flags clear; every node made here counts as changed.
    const Case cases[] = {
        {"createNew file", DataNode::createNew, S_IFREG | 0600, true},
        {"createNew device", DataNode::createNew, S_IFCHR | 0620, true},
        {"createTmpDir", DataNode::createTmpDir, S_IFDIR | 0755, false},
    };
    for (const Case &c : cases) {
        struct timespec before = currentTime();
        // Owner, group and the device number 0x801 must come back unchanged, whatever the mode.
        std::shared_ptr<DataNode> n = c.make(c.mode, 1000, 100, 0x801);
        struct timespec after = currentTime();
        EXPECT_EQ(c.mode, n->mode()) << c.what;
        EXPECT_EQ(1000u, n->uid()) << c.what;
        EXPECT_EQ(100u, n->gid()) << c.what;
        EXPECT_EQ(dev_t(0x801), n->device()) << c.what;
        EXPECT_EQ(NodeState::CREATED, DataNodeTestAccess::state(*n)) << c.what;
        EXPECT_TRUE(n->isChanged()) << c.what;
        EXPECT_EQ(c.metadataChanged, n->isMetadataChanged()) << c.what;
        EXPECT_EQ(c.metadataChanged, n->isOwnMetadataChanged()) << c.what;
        EXPECT_TRUE(n->has_btime()) << c.what;
        EXPECT_EQ(0u, n->size()) << c.what;
        // One clock reading for all four times, in the NTFS field's ticks:
        // the creation time is known.
        EXPECT_TRUE(cutTo(before, NTFS_TICKS) <= n->mtime() && n->mtime() <= after) << c.what;
        EXPECT_EQ(0, n->mtime().tv_nsec % NTFS_TICKS) << c.what;
        EXPECT_EQ(n->mtime(), n->atime()) << c.what;
        EXPECT_EQ(n->mtime(), n->ctime()) << c.what;
        EXPECT_EQ(n->mtime(), n->btime()) << c.what;
        // Opens of a new node are free and not counted.
        EXPECT_EQ(0, n->open(nullptr)) << c.what;
        EXPECT_EQ(0, n->close()) << c.what;
        EXPECT_EQ(NodeState::CREATED, DataNodeTestAccess::state(*n)) << c.what;
    }
}

// Fixture with one regular entry holding CONTENTS. The members are built in the order they are
// declared: tmp before archive before node, which the initializer list depends on.
class DataNodeArchiveTest : public ::testing::Test {
protected:
    DataNodeArchiveTest() : archive(tmp, {{REG, CONTENTS, {}}}), node(*archive.nodes[0]) {}

    // Closes the handles that setFirstDataByte opened without writing anything.
    ~DataNodeArchiveTest() override {
        for (zip_t *z : handles) {
            zip_discard(z);
        }
    }

    // Overwrites the first byte of the entry's stored data in the archive
    // file and returns a fresh handle that sees the change (the node takes
    // the handle at each open; the entry index stays the same).
    zip_t *setFirstDataByte(char c) {
        // Finds where entry 0's data starts in the file and replaces that one byte on disk.
        ArchiveBuilder::LocalHeader h = ArchiveBuilder::localHeader(archive.path, 0);
        patchBytes(archive.path, h.dataOffset, std::string(1, c));
        int err = 0;
        zip_t *z = zip_open(archive.path.c_str(), ZIP_RDONLY, &err);
        EXPECT_NE(nullptr, z) << err;
        handles.push_back(z);
        return z;
    }

    TempDir tmp;
    ExistingEntries archive;
    DataNode &node;
    std::vector<zip_t *> handles;
};

TEST_F(DataNodeArchiveTest, LoadsOnceAndFreesAtLastClose) {
    ASSERT_EQ(NodeState::CLOSED, DataNodeTestAccess::state(node));
    ASSERT_EQ(CONTENTS.size(), node.size());
    // The first open loads the contents from the archive.
    ASSERT_EQ(0, node.open(archive.zip));
    EXPECT_EQ(NodeState::LOADED, DataNodeTestAccess::state(node));

    // A second load would now fail its checksum: the second open must share
    // the contents already in memory.
    zip_t *broken = setFirstDataByte('X');
    // Succeeds even with the broken handle, because the count is above zero and the loaded buffer
    // is reused. The count becomes 2.
    ASSERT_EQ(0, node.open(broken));
    EXPECT_EQ(2, DataNodeTestAccess::openCount(node));
    // Asking for 100 bytes returns only the 16 that exist, all from the first load.
    EXPECT_EQ(CONTENTS, readAt(node, 100, 0));

    // One handle remains, so the buffer is kept.
    EXPECT_EQ(0, node.close());
    EXPECT_EQ(NodeState::LOADED, DataNodeTestAccess::state(node));
    EXPECT_TRUE(DataNodeTestAccess::hasBuffer(node));
    // The last close frees the buffer, yet size() still reports the entry's size.
    EXPECT_EQ(0, node.close());
    EXPECT_EQ(NodeState::CLOSED, DataNodeTestAccess::state(node));
    EXPECT_FALSE(DataNodeTestAccess::hasBuffer(node));
    EXPECT_EQ(CONTENTS.size(), node.size());

    // Freed at the last close: the next open reads the archive again and
    // meets the broken byte.
    EXPECT_EQ(-EIO, node.open(broken));
    EXPECT_FALSE(node.isChanged());
}

TEST_F(DataNodeArchiveTest, FailedLoadIsRetriedAtTheNextOpen) {
    zip_t *broken = setFirstDataByte('X');
    // A failed load leaves nothing behind: still CLOSED, no buffer, the entry's size, and the
    // count not raised.
    EXPECT_EQ(-EIO, node.open(broken));
    EXPECT_EQ(NodeState::CLOSED, DataNodeTestAccess::state(node));
    EXPECT_FALSE(DataNodeTestAccess::hasBuffer(node));
    EXPECT_EQ(CONTENTS.size(), node.size());

    // Writes the original first byte '0' back and opens a handle that sees it.
    zip_t *repaired = setFirstDataByte(CONTENTS[0]);
    ASSERT_EQ(0, node.open(repaired));
    EXPECT_EQ(NodeState::LOADED, DataNodeTestAccess::state(node));
    EXPECT_EQ(1, DataNodeTestAccess::openCount(node));
    EXPECT_EQ(CONTENTS, readAt(node, CONTENTS.size(), 0));
    node.close();
}

TEST_F(DataNodeArchiveTest, OpenCountLimit) {
    // The count is an int, so its limit is INT_MAX. The count is set to limit - 1, the next open
    // reaches the limit, and the one after fails with -EMFILE without raising the count.
    const int limit = std::numeric_limits<int>::max();
    ASSERT_EQ(0, node.open(archive.zip));
    DataNodeTestAccess::setOpenCount(node, limit - 1);
    EXPECT_EQ(0, node.open(archive.zip));
    EXPECT_EQ(limit, DataNodeTestAccess::openCount(node));
    EXPECT_EQ(-EMFILE, node.open(archive.zip));
    EXPECT_EQ(limit, DataNodeTestAccess::openCount(node));
    EXPECT_EQ(NodeState::LOADED, DataNodeTestAccess::state(node));

    // The node still works: closing one handle makes room for another.
    node.close();
    EXPECT_EQ(0, node.open(archive.zip));
    DataNodeTestAccess::setOpenCount(node, 1);
    node.close();
    EXPECT_EQ(NodeState::CLOSED, DataNodeTestAccess::state(node));
}

TEST_F(DataNodeArchiveTest, WrittenThroughOneOfTwoHandlesStaysInMemory) {
    ASSERT_EQ(0, node.open(archive.zip));
    ASSERT_EQ(0, node.open(archive.zip));
    struct timespec before = currentTime();
    // Writes 3 bytes at offset 16, the end, which appends "XYZ" and moves the node from LOADED to
    // MODIFIED.
    EXPECT_EQ(3, node.write("XYZ", 3, CONTENTS.size()));
    struct timespec after = currentTime();
    EXPECT_EQ(NodeState::MODIFIED, DataNodeTestAccess::state(node));
    // The entry has no time field: the time is kept in whole seconds.
    EXPECT_TRUE(cutTo(before, WHOLE_SECONDS) <= node.mtime() && node.mtime() <= after);
    EXPECT_EQ(0, node.mtime().tv_nsec);
    EXPECT_TRUE(node.isMetadataChanged());
    EXPECT_TRUE(node.isChanged());
    // After both closes the node stays MODIFIED and keeps its 19 bytes, unlike a node that is only
    // loaded.
    node.close();
    node.close();
    EXPECT_EQ(NodeState::MODIFIED, DataNodeTestAccess::state(node));
    EXPECT_EQ(CONTENTS.size() + 3, node.size());
    // Opens of a changed node are not counted, and its contents are kept.
    ASSERT_EQ(0, node.open(archive.zip));
    EXPECT_EQ(CONTENTS + "XYZ", readAt(node, 100, 0));
    node.close();
    EXPECT_EQ(NodeState::MODIFIED, DataNodeTestAccess::state(node));
}

TEST_F(DataNodeArchiveTest, ReadSetsOnlyTheAccessTime) {
    ASSERT_EQ(0, node.open(archive.zip));
    struct timespec mtime = node.mtime();
    struct timespec before = currentTime();
    // A read 5 bytes past the end returns nothing but still sets the access time, in whole seconds
    // because the entry has no time field.
    EXPECT_EQ("", readAt(node, 10, CONTENTS.size() + 5));
    struct timespec after = currentTime();
    EXPECT_TRUE(cutTo(before, WHOLE_SECONDS) <= node.atime() && node.atime() <= after);
    EXPECT_EQ(0, node.atime().tv_nsec);
    EXPECT_EQ(mtime, node.mtime());
    EXPECT_FALSE(node.isMetadataChanged());
    EXPECT_FALSE(node.isChanged());
    EXPECT_EQ(NodeState::LOADED, DataNodeTestAccess::state(node));
    node.close();
}

// Puts an archive node into `state`: CLOSED as made, LOADED by one open,
// MODIFIED by an open and a write at its end that adds nothing.
void reachState(DataNode &n, struct zip *zip, NodeState state) {
    if (state == NodeState::CLOSED) {
        return;
    }
    ASSERT_EQ(0, n.open(zip));
    if (state == NodeState::MODIFIED) {
        // A zero-byte write at offset 0 changes no bytes but still moves a loaded node to
        // MODIFIED.
        ASSERT_EQ(0, n.write("", 0, 0));
    }
    ASSERT_EQ(state, DataNodeTestAccess::state(n));
}

// truncate(2) from each state: a node that is not open fails with EBADF and stays as it was. Other
// states end MODIFIED, or CREATED for a new node.
TEST(DataNodeTruncateTest, TransitionsTimesAndFlag) {
    struct Case {
        NodeState from;
        int result;
        NodeState to;
    };
    const Case cases[] = {
        {NodeState::CLOSED, EBADF, NodeState::CLOSED},
        {NodeState::LOADED, 0, NodeState::MODIFIED},
        {NodeState::MODIFIED, 0, NodeState::MODIFIED},
        {NodeState::CREATED, 0, NodeState::CREATED},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        ExistingEntries archive(tmp, {{REG, CONTENTS, {}}});
        // A new node is independent of the archive. It is given "abcd" first so that truncating to
        // 2 leaves "ab".
        std::shared_ptr<DataNode> n =
            c.from == NodeState::CREATED ? DataNode::createNew(REG, 0, 0, 0) : archive.nodes[0];
        if (c.from == NodeState::CREATED) {
            ASSERT_EQ(4, n->write("abcd", 4, 0));
        }
        reachState(*n, archive.zip, c.from);
        const bool flag = n->isMetadataChanged();
        const struct timespec mtime = n->mtime(), atime = n->atime(), ctime = n->ctime();
        const zip_uint64_t size = n->size();

        struct timespec before = currentTime();
        EXPECT_EQ(c.result, n->truncate(2)) << c.from;
        struct timespec after = currentTime();
        EXPECT_EQ(c.to, DataNodeTestAccess::state(*n)) << c.from;
        // Truncating never touches the metadata flag or the access time.
        EXPECT_EQ(flag, n->isMetadataChanged()) << c.from;
        EXPECT_EQ(atime, n->atime()) << c.from;
        if (c.result != 0) {
            EXPECT_EQ(size, n->size()) << c.from;
            EXPECT_EQ(mtime, n->mtime()) << c.from;
            EXPECT_EQ(ctime, n->ctime()) << c.from;
            continue;
        }
        // Both times from one clock reading, kept in the steps of the
        // node's time field.
        const long step = c.from == NodeState::CREATED ? NTFS_TICKS : WHOLE_SECONDS;
        EXPECT_TRUE(cutTo(before, step) <= n->mtime() && n->mtime() <= after) << c.from;
        EXPECT_EQ(0, n->mtime().tv_nsec % step) << c.from;
        EXPECT_EQ(n->mtime(), n->ctime()) << c.from;
        EXPECT_EQ(2u, n->size()) << c.from;
        // Truncated contents survive the last close.
        n->close();
        EXPECT_EQ(c.to, DataNodeTestAccess::state(*n)) << c.from;
        EXPECT_EQ(2u, n->size()) << c.from;
        EXPECT_TRUE(n->isChanged()) << c.from;
        // Reopening shows the first two bytes survived the close: "ab" for the new node, "01" from
        // CONTENTS otherwise.
        ASSERT_EQ(0, n->open(archive.zip)) << c.from;
        EXPECT_EQ(c.from == NodeState::CREATED ? "ab" : CONTENTS.substr(0, 2), readAt(*n, 10, 0))
            << c.from;
        n->close();
    }
}

TEST(DataNodeSetTimesTest, NowOmitAndValues) {
    // UTIME_NOW or UTIME_OMIT in tv_nsec selects the clock or no change, and the tv_sec beside it
    // is ignored.
    const long NOW = UTIME_NOW, OMIT = UTIME_OMIT;
    enum Want { OLD, CLOCK, KEPT };
    struct Case {
        const char *what;
        struct timespec atime, mtime;
        Want wantA, wantM;
        // KEPT: as the 32-bit fields of this entry give them back.
        struct timespec keptA, keptM;
    };
    const struct timespec none = ts(0, 0);
    // KEPT values trace the whole-second clamp: 1000s+999999999ns keeps 1000s, and -20s+5ns
    // becomes 0 because the field cannot go below zero.
    const Case cases[] = {
        {"both omitted", ts(5, OMIT), ts(6, OMIT), OLD, OLD, none, none},
        {"both now", ts(5, NOW), ts(6, NOW), CLOCK, CLOCK, none, none},
        {"given values", ts(1000, 999999999), ts(-20, 5), KEPT, KEPT, ts(1000, 0), ts(0, 0)},
        {"access now, modification omitted", ts(0, NOW), ts(0, OMIT), CLOCK, OLD, none, none},
        {"access given, modification now", ts(77, 1), ts(0, NOW), KEPT, CLOCK, ts(77, 0), none},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        ExistingEntries archive(tmp, {{REG, "", {}}});
        DataNode &n = *archive.nodes[0];
        const struct timespec oldA = n.atime(), oldM = n.mtime(), oldC = n.ctime();
        ASSERT_FALSE(n.isMetadataChanged());
        struct timespec before = currentTime();
        // A fresh entry without time fields per case, so times are kept in whole seconds.
        n.setTimes(c.atime, c.mtime);
        struct timespec after = currentTime();

        auto check = [&](Want want, const struct timespec &old, const struct timespec &kept,
                         const struct timespec &got, const char *which) {
            switch (want) {
            case OLD:
                EXPECT_EQ(old, got) << c.what << ": " << which;
                break;
            case CLOCK:
                EXPECT_TRUE(cutTo(before, WHOLE_SECONDS) <= got && got <= after)
                    << c.what << ": " << which;
                EXPECT_EQ(0, got.tv_nsec) << c.what << ": " << which;
                break;
            case KEPT:
                EXPECT_EQ(kept, got) << c.what << ": " << which;
                break;
            }
        };
        check(c.wantA, oldA, c.keptA, n.atime(), "access time");
        check(c.wantM, oldM, c.keptM, n.mtime(), "modification time");
        // When both times are set to now, they come from a single clock reading.
        if (c.wantA == CLOCK && c.wantM == CLOCK) {
            EXPECT_EQ(n.atime(), n.mtime()) << c.what << ": one clock reading";
        }
        // setTimes leaves the change time alone but always sets the metadata flag, even when both
        // times are omitted.
        EXPECT_EQ(oldC, n.ctime()) << c.what;
        EXPECT_TRUE(n.isMetadataChanged()) << c.what;
    }
}

// A time given to setTimes is kept as the fields that the node's entry is
// saved with give it back: the 32-bit fields when the creation time is
// unknown and NTFS times are not forced, the NTFS field otherwise.
TEST(DataNodeKeptTimesTest, EachKindOfNodeKeepsWhatItsFieldsGiveBack) {
    // NTFS times for node 2, all three equal to t.
    const struct timespec t = ts(1500000000, 123456700);
    const ArchiveBuilder::Extra ntfs = {fields::NTFS, fields::ntfs(t, t, t), ZIP_FL_CENTRAL};
    const ArchiveBuilder::Extra stampWithCreation = {
        fields::EXT_TIME, fields::extTime(true, 7, true, 8, true, 9), ZIP_FL_LOCAL};
    const ArchiveBuilder::Extra stamp = {fields::EXT_TIME,
                                         fields::extTime(true, 7, true, 8, false, 0), ZIP_FL_LOCAL};
    TempDir tmp;
    ExistingEntries archive(tmp, {{REG, "", {}},
                                  {REG, "", {}},
                                  {REG, "", {ntfs}},
                                  {REG, "", {stampWithCreation}},
                                  {REG, "", {stamp}}});
    // Node 1 matches node 0 except that it is told to save NTFS times.
    archive.nodes[1]->forceNtfsTimes();
    struct Kind {
        const char *what;
        std::shared_ptr<DataNode> node;
        bool ntfs;
    };
    // ntfs tells which column of the cases each kind must give back, and savesNtfsTimes() must
    // agree with it.
    const Kind kinds[] = {
        {"entry without time fields", archive.nodes[0], false},
        {"the same with NTFS times forced", archive.nodes[1], true},
        {"entry with an NTFS field", archive.nodes[2], true},
        {"extended timestamp with a creation time", archive.nodes[3], true},
        {"extended timestamp without one", archive.nodes[4], false},
        {"node made while mounted", DataNode::createNew(REG, 0, 0, 0), true},
    };
    struct Case {
        struct timespec given, inUnixFields, inNtfsField;
    };
    // Traces: the whole-second fields clamp to 0 and 4294967295 and drop nanoseconds. The NTFS
    // field cuts nanoseconds to a multiple of 100 toward the earlier time, so 123456789 becomes
    // 123456700 and -5.49999995 s becomes -5.5 s. It clamps below -11644473600 s and above
    // 1833029933770.9551615 s.
    const Case cases[] = {
        {ts(-5, 0), ts(0, 0), ts(-5, 0)},
        {ts(4294967301LL, 0), ts(4294967295LL, 0), ts(4294967301LL, 0)},
        {ts(-20000000000LL, 0), ts(0, 0), ts(-11644473600LL, 0)},
        {ts(1234567890, 123456789), ts(1234567890, 0), ts(1234567890, 123456700)},
        // -5.49999995 s.
        {ts(-6, 500000050), ts(0, 0), ts(-6, 500000000)},
        // The ends of both ranges, and just beyond.
        {ts(0, 0), ts(0, 0), ts(0, 0)},
        {ts(-1, 999999999), ts(0, 0), ts(-1, 999999900)},
        {ts(4294967295LL, 999999999), ts(4294967295LL, 0), ts(4294967295LL, 999999900)},
        {ts(-11644473600LL, 0), ts(0, 0), ts(-11644473600LL, 0)},
        {ts(-11644473601LL, 999999999), ts(0, 0), ts(-11644473600LL, 0)},
        {ts(1833029933770LL, 955161599), ts(4294967295LL, 0), ts(1833029933770LL, 955161500)},
        {ts(1833029933771LL, 0), ts(4294967295LL, 0), ts(1833029933770LL, 955161500)},
    };
    // The same node takes every case in turn; each setTimes replaces both times, so no case
    // depends on the one before.
    for (const Kind &k : kinds) {
        EXPECT_EQ(k.ntfs, k.node->savesNtfsTimes()) << k.what;
        for (const Case &c : cases) {
            k.node->setTimes(c.given, c.given);
            const struct timespec &want = k.ntfs ? c.inNtfsField : c.inUnixFields;
            EXPECT_EQ(want, k.node->atime()) << k.what << ", given " << c.given;
            EXPECT_EQ(want, k.node->mtime()) << k.what << ", given " << c.given;
        }
    }
}

TEST(DataNodeChmodTest, KeepsTheFileType) {
    struct Case {
        mode_t node, arg, want;
    };
    // chmod keeps the node's type bits and takes only the permission, set-ID and sticky bits from
    // its argument. For example, S_IFREG|0644 with S_IFDIR|0700 gives S_IFREG|0700.
    const Case cases[] = {
        {S_IFREG | 0755, 0644, S_IFREG | 0644},
        {S_IFREG | 0755, S_IFREG | 0600, S_IFREG | 0600},
        {S_IFREG | 0755, 04755, S_IFREG | 04755},
        {S_IFREG | 0644, S_IFDIR | 0700, S_IFREG | 0700},
        {S_IFDIR | 0755, S_IFREG | 01777, S_IFDIR | 01777},
        {S_IFLNK | 0777, S_IFSOCK | 0, S_IFLNK | 0},
    };
    for (const Case &c : cases) {
        std::shared_ptr<DataNode> n = DataNode::createTmpDir(c.node, 0, 0, 0);
        struct timespec before = currentTime();
        n->chmod(c.arg);
        struct timespec after = currentTime();
        EXPECT_EQ(c.want, n->mode()) << std::oct << c.node << " chmod " << c.arg;
        EXPECT_TRUE(before <= n->ctime() && n->ctime() <= after) << std::oct << c.arg;
        EXPECT_TRUE(n->isMetadataChanged()) << std::oct << c.arg;
    }
}

TEST(DataNodeMetadataTest, WhichOperationsMarkTheMetadataChanged) {
    enum CTime { KEPT, CLOCK, GIVEN };
    const struct timespec given = ts(12345, 678);
    struct Case {
        const char *what;
        void (*apply)(DataNode &);
        bool marks;
        // Whether it marks the node's own metadata changed: all but the
        // change time that a directory takes from its children.
        bool marksOwn;
        CTime ctime;
    };
    // setCTime marks the metadata but not the node's own metadata. touchCTime marks neither and
    // only reads the clock. chmod is the one other case that sets the change time.
    const Case cases[] = {
        {"setUid", [](DataNode &n) { n.setUid(42); }, true, true, KEPT},
        {"setGid", [](DataNode &n) { n.setGid(43); }, true, true, KEPT},
        {"chmod", [](DataNode &n) { n.chmod(0700); }, true, true, CLOCK},
        {"setTimes", [](DataNode &n) { n.setTimes(ts(1, 0), ts(2, 0)); }, true, true, KEPT},
        {"setCTime", [](DataNode &n) { n.setCTime(ts(12345, 678)); }, true, false, GIVEN},
        {"touchCTime", [](DataNode &n) { n.touchCTime(); }, false, false, CLOCK},
    };
    for (const Case &c : cases) {
        // An implied directory starts with the flag clear.
        std::shared_ptr<DataNode> n = DataNode::createTmpDir(S_IFDIR | 0755, 0, 0, 0);
        const struct timespec old = n->ctime();
        struct timespec before = currentTime();
        c.apply(*n);
        struct timespec after = currentTime();
        EXPECT_EQ(c.marks, n->isMetadataChanged()) << c.what;
        EXPECT_EQ(c.marksOwn, n->isOwnMetadataChanged()) << c.what;
        switch (c.ctime) {
        case KEPT:
            EXPECT_EQ(old, n->ctime()) << c.what;
            break;
        case CLOCK:
            EXPECT_TRUE(before <= n->ctime() && n->ctime() <= after) << c.what;
            break;
        case GIVEN:
            EXPECT_EQ(given, n->ctime()) << c.what;
            break;
        }
    }
    // Setting uid and gid in turn does not let one overwrite the other.
    std::shared_ptr<DataNode> n = DataNode::createTmpDir(S_IFDIR | 0755, 0, 0, 0);
    n->setUid(42);
    n->setGid(43);
    EXPECT_EQ(42u, n->uid());
    EXPECT_EQ(43u, n->gid());
}

TEST(DataNodeDeathTest, BrokenInvariantsStop) {
    TempDir tmp;
    // Entry 0 is an empty link whose local field 0x000d has the tail "abc", which makes it a
    // virtual link. Entry 1 is a regular archive entry.
    ExistingEntries archive(
        tmp, {{S_IFLNK | 0777, "", {{0x000d, le32(1) + le32(2) + le32(0) + "abc", ZIP_FL_LOCAL}}},
              {REG, "x", {}}});
    DataNode &link = *archive.nodes[0];
    ASSERT_EQ(NodeState::VIRTUAL_SYMLINK, DataNodeTestAccess::state(link));
    // Writing to or truncating a virtual link stops at the node's assertion instead of returning
    // an error.
    EXPECT_DEATH(link.write("a", 1, 0), "_state != NodeState::VIRTUAL_SYMLINK");
    EXPECT_DEATH(link.truncate(0), "_state != NodeState::VIRTUAL_SYMLINK");
    // An archive node cannot load without a handle: open(nullptr) stops at its assertion. A new
    // node, by contrast, accepts nullptr.
    EXPECT_DEATH(archive.nodes[1]->open(nullptr), "zip != NULL");
}

}  // namespace

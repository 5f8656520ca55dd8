// The attribute callbacks called directly: times, permission bits, owner
// and group, and the comment as the extended attribute "user.comment", with
// the order in which each refuses a request and what it leaves unchanged
// when it does.
#include "fsops/orvane.h"

#include <sys/xattr.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/support/timespecs.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

// A comment that is not text: a NUL inside, bytes that are not UTF-8.
const std::string ODD_COMMENT("first\0second\xff\xfe\x80", 15);
const char COMMENT[] = "user.comment";

// The comment of a node as getxattr hands it out, or "<none>" with the
// errno when there is none.
std::string commentOf(const char *path) {
    const int length = orvane_getxattr(path, COMMENT, nullptr, 0);
    if (length < 0) {
        return "<none " + std::to_string(-length) + ">";
    }
    // The buffer is sized by length, not by a terminating NUL, because a comment may hold NULs and
    // bytes that are not UTF-8, as ODD_COMMENT does.
    std::string value(static_cast<size_t>(length), '\0');
    // The second call must return the same length the probe gave, and it fills the buffer exactly.
    EXPECT_EQ(length, orvane_getxattr(path, COMMENT, &value[0], value.size())) << path;
    return value;
}

// Each test gets a fresh archive and mount, so marks such as isMetadataChanged start false for
// every node, and the root comes from the archive comment.
class AttributeOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ArchiveBuilder b;
        b.dir("d/").unixMode(040755);
        // A regular file with all execute bits set and an explicit mtime; the utimens and chmod
        // tests change it in place.
        b.file("d/f", "12345").unixMode(0100755).mtime(1500000000);
        b.file("plain", "p").unixMode(0100644);
        // The only entry with a comment of its own, used to check that refused calls leave an
        // existing comment untouched.
        b.file("commented", "c").unixMode(0100644).comment(ODD_COMMENT);
        b.symlink("link", "d/f");
        // The archive comment holds a NUL, so the root's attribute is checked as 15 bytes, not as
        // a C string.
        b.archiveComment(std::string("archive\0comment", 15));
        b.write(tmp.file("a.zip"));
        // The last argument is the NTFS-times flag that UtimensKeptTimesTest toggles; here it is
        // false, so entries without a creation time keep their times in the 32-bit fields.
        data = initOrvane("attributeOps_test", tmp.file("a.zip").c_str(), false, false);
        ASSERT_NE(nullptr, data);
        // The request context is built only after initOrvane succeeds, because it takes the mount
        // object.
        context.reset(new RequestContext(data));
    }
    void TearDown() override {
        // The context is dropped before the mount object is deleted, so it never outlives the data
        // it was given.
        context.reset();
        // No unmount callback: the test owns the mount object.
        delete data;
    }
    // Takes a path without the leading slash; tests pass c.path + 1, and "/" becomes "", which
    // names the root.
    FileNode *node(const char *path) const { return data->find(path); }

    TempDir tmp;
    OrvaneData *data = nullptr;
    std::unique_ptr<RequestContext> context;
};

TEST_F(AttributeOpsTest, EmptyOrMissingPathsComeFirst) {
    const struct timespec times[2] = {{1, 0}, {2, 0}};
    char buf[64];
    const std::vector<std::function<int(const char *)>> calls = {
        [&](const char *p) { return orvane_utimens(p, times); },
        [](const char *p) { return orvane_chmod(p, 0644); },
        [](const char *p) { return orvane_chown(p, 1, 2); },
        // Even an attribute name that is refused, a size too large, a
        // missing value: the path is looked at first.
        [](const char *p) { return orvane_setxattr(p, "user.other", nullptr, 70000, 3); },
        [&](const char *p) { return orvane_getxattr(p, "user.other", buf, 0); },
        [&](const char *p) { return orvane_listxattr(p, buf, 1); },
        [](const char *p) { return orvane_removexattr(p, "user.other"); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        // Three ways a path can fail to resolve: an empty string, a name that is absent, and a
        // name below a regular file.
        for (const char *path : {"", "/missing", "/plain/below"}) {
            EXPECT_EQ(-ENOENT, calls[i](path)) << "call " << i << " '" << path << "'";
        }
    }
    // None of the refused calls marks an existing node, even though plain was never among the
    // paths tried.
    EXPECT_FALSE(node("plain")->isMetadataChanged());
}

TEST_F(AttributeOpsTest, UtimensSetsWhatIsAskedAndNeverTheChangeTime) {
    const struct timespec omit = {0, UTIME_OMIT};
    const struct timespec now = {0, UTIME_NOW};
    // d/f has no time field and the mount no NTFS flag: its times are saved
    // in the 32-bit fields, and kept as they give them back.
    struct Case {
        const char *what;
        struct timespec access;
        struct timespec modification;
        struct timespec keptAccess;
        struct timespec keptModification;
    };
    // In the cases with explicit times, nanoseconds are dropped. Values below 0 are clamped to 0
    // and values above 4294967295 are clamped to 4294967295, while 4102444800 is kept because it
    // still fits in 32 unsigned bits.
    const Case cases[] = {
        {"both given",
         {1234567890, 123456789},
         {987654321, 999999999},
         {1234567890, 0},
         {987654321, 0}},
        // Before 1970, and after 2038 but within 32 bits.
        {"out of 31 bits", {-100, 5}, {4102444800LL, 1}, {0, 0}, {4102444800LL, 0}},
        {"past 32 bits", {4294967301LL, 0}, {-20000000000LL, 0}, {4294967295LL, 0}, {0, 0}},
        {"omit, now", omit, now, {}, {}},
        {"now, omit", now, omit, {}, {}},
        {"both now", now, now, {}, {}},
        {"both omitted", omit, omit, {}, {}},
    };
    // All cases act on the same node in sequence, so an omitted time is compared with the value
    // the previous case left.
    for (const Case &c : cases) {
        FileNode *f = node("d/f");
        const struct timespec atime = f->atime();
        const struct timespec mtime = f->mtime();
        const struct timespec ctime = f->ctime();
        // The lower bound is cut to whole seconds because a time set to now is stored without
        // nanoseconds, as the check on tv_nsec below expects.
        const struct timespec before = {clockNow().tv_sec, 0};
        const struct timespec tv[2] = {c.access, c.modification};
        ASSERT_EQ(0, orvane_utimens("/d/f", tv)) << c.what;
        const struct timespec after = clockNow();

        const struct timespec *given[2] = {&c.access, &c.modification};
        const struct timespec *kept[2] = {&c.keptAccess, &c.keptModification};
        const struct timespec old[2] = {atime, mtime};
        const struct timespec shown[2] = {f->atime(), f->mtime()};
        for (int i = 0; i < 2; ++i) {
            if (given[i]->tv_nsec == UTIME_OMIT) {
                EXPECT_TRUE(sameTime(old[i], shown[i])) << c.what << " time " << i;
            } else if (given[i]->tv_nsec == UTIME_NOW) {
                EXPECT_TRUE(notBefore(shown[i], before)) << c.what << " time " << i;
                EXPECT_TRUE(notBefore(after, shown[i])) << c.what << " time " << i;
                EXPECT_EQ(0, shown[i].tv_nsec) << c.what << " time " << i;
            } else {
                EXPECT_TRUE(sameTime(*kept[i], shown[i])) << c.what << " time " << i;
            }
        }
        // When both times are set to now, they must get one instant, not two readings of the
        // clock.
        if (c.access.tv_nsec == UTIME_NOW && c.modification.tv_nsec == UTIME_NOW) {
            EXPECT_TRUE(sameTime(shown[0], shown[1])) << c.what;
        }
        // Setting times never touches the change time, unlike chmod.
        EXPECT_TRUE(sameTime(ctime, f->ctime())) << c.what;
        // The mark is set even when nothing changed, as the both-omitted case and the plain check
        // below show.
        EXPECT_TRUE(f->isMetadataChanged()) << c.what;
    }
    // Even both omitted marks the metadata.
    const struct timespec omitted[2] = {omit, omit};
    ASSERT_EQ(0, orvane_utimens("/plain", omitted));
    EXPECT_TRUE(node("plain")->isMetadataChanged());
}

// Which field an entry's times are saved in, and so what utimens keeps:
// the NTFS field when the mount forces it or the entry's creation time is
// known, else the 32-bit fields.
TEST(UtimensKeptTimesTest, TheMountsNtfsFlagDecidesForEntriesWithoutACreationTime) {
    TempDir tmp;
    // An 8-byte little-endian time; it is written three times into the NTFS extra field, so the
    // entry has a creation time.
    const std::string filetime = le64(116444736000000000ULL);
    ArchiveBuilder b;
    b.file("plain", "p").unixMode(0100644);
    // The extra field is a zero reserved word, then attribute tag 1 with 24 bytes, holding three
    // 8-byte times; it is put in the central directory only.
    b.file("ntfs", "n")
        .unixMode(0100644)
        .extra(0x000a, le32(0) + le16(1) + le16(24) + filetime + filetime + filetime,
               ZIP_FL_CENTRAL);
    b.write(tmp.file("a.zip"));
    // The access time is below what either field can hold, and the modification time has
    // nanoseconds that neither field keeps whole.
    const struct timespec given[2] = {{-20000000000LL, 0}, {1234567890, 123456789}};
    // In the 32-bit fields, the access time is clamped to 0 and the nanoseconds are dropped.
    const struct timespec inUnixFields[2] = {{0, 0}, {1234567890, 0}};
    // In the NTFS field, the access time is clamped to the field's earliest value, and 123456789
    // ns is cut to 123456700, so it is kept in steps of 100 ns.
    const struct timespec inNtfsField[2] = {{-11644473600LL, 0}, {1234567890, 123456700}};
    // The archive file is never rewritten, so each mount starts from the same entries.
    for (bool alwaysNtfsTimes : {false, true}) {
        OrvaneData *data =
            initOrvane("attributeOps_test", tmp.file("a.zip").c_str(), false, alwaysNtfsTimes);
        ASSERT_NE(nullptr, data);
        {
            RequestContext context(data);
            for (const char *name : {"plain", "ntfs"}) {
                const std::string path = std::string("/") + name;
                ASSERT_EQ(0, orvane_utimens(path.c_str(), given));
                const FileNode *n = data->find(name);
                // plain uses the NTFS field only when the mount forces it; ntfs always does,
                // because its creation time is known.
                const bool ntfs = alwaysNtfsTimes || std::string(name) == "ntfs";
                const struct timespec *want = ntfs ? inNtfsField : inUnixFields;
                EXPECT_TRUE(sameTime(want[0], n->atime())) << name << " " << alwaysNtfsTimes;
                EXPECT_TRUE(sameTime(want[1], n->mtime())) << name << " " << alwaysNtfsTimes;
            }
        }
        // The context's scope has already closed here, so it is gone before the mount object is
        // deleted.
        delete data;
    }
}

TEST_F(AttributeOpsTest, ChmodKeepsTheTypeAndSetsTheChangeTime) {
    struct Case {
        const char *path;
        mode_t mode;
        mode_t shown;
    };
    // The cases run in order on shared nodes. Only the permission bits, including setuid, setgid
    // and sticky, come from the request; the type bits of the node stay as they are.
    const Case cases[] = {
        {"/d/f", 0644, 0100644},
        {"/d/f", 0, 0100000},
        {"/d/f", 04711, 0104711},
        {"/d", 02775, 042775},
        {"/d", 01777, 041777},
        // The kernel passes the type along; the node's own changes nothing.
        {"/plain", S_IFREG | 0600, 0100600},
        {"/link", 0700, 0120700},
        {"/", 0700, 040700},
    };
    for (const Case &c : cases) {
        FileNode *n = node(c.path + 1);
        // The change time must fall between these two clock readings, so chmod sets it to now.
        const struct timespec before = clockNow();
        ASSERT_EQ(0, orvane_chmod(c.path, c.mode)) << c.path;
        const struct timespec after = clockNow();
        EXPECT_EQ(c.shown, n->mode()) << c.path << " " << std::oct << c.mode;
        EXPECT_TRUE(notBefore(n->ctime(), before)) << c.path;
        EXPECT_TRUE(notBefore(after, n->ctime())) << c.path;
        EXPECT_TRUE(n->isMetadataChanged()) << c.path;
    }
}

TEST_F(AttributeOpsTest, ChownChangesOnlyWhatIsGiven) {
    // An id of -1 cast to the unsigned type means leave this one as it is, as with chown(2).
    const uid_t keepUid = static_cast<uid_t>(-1);
    const gid_t keepGid = static_cast<gid_t>(-1);
    struct Case {
        uid_t uid;
        gid_t gid;
        uid_t shownUid;
        gid_t shownGid;
    };
    // Each case starts from the result of the one before.
    const Case cases[] = {
        {keepUid, 5, 0, 5},
        {7, keepGid, 7, 5},
        {70000, 4000000000u, 70000, 4000000000u},
        {0, 0, 0, 0},
    };
    // plain starts with uid 0, as the first case shows by leaving the uid alone.
    FileNode *f = node("plain");
    const struct timespec ctime = f->ctime();
    for (const Case &c : cases) {
        ASSERT_EQ(0, orvane_chown("/plain", c.uid, c.gid));
        EXPECT_EQ(c.shownUid, f->uid()) << c.uid << ":" << c.gid;
        EXPECT_EQ(c.shownGid, f->gid()) << c.uid << ":" << c.gid;
        EXPECT_TRUE(f->isMetadataChanged());
    }
    // Unlike chmod, chown leaves the change time as it was through every case.
    EXPECT_TRUE(sameTime(ctime, f->ctime()));

    // Neither given: nothing is set, so nothing is marked.
    ASSERT_EQ(0, orvane_chown("/d/f", keepUid, keepGid));
    // The mark is set only when an id is actually given.
    EXPECT_FALSE(node("d/f")->isMetadataChanged());
}

TEST_F(AttributeOpsTest, SetxattrRefusesInOrderAndChangesNothing) {
    // One byte over the largest comment allowed, 65535.
    const std::string big(65536, 'b');
    struct Case {
        const char *path;
        const char *name;
        const char *value;
        size_t size;
        int flags;
        int result;
    };
    // Together, these cases fix the order of the checks: a name other than exactly "user.comment"
    // gives ENOTSUP, then a size over 65535 gives ENOSPC, then the create and replace flags give
    // EEXIST or ENODATA, and only after that does a null value with a nonzero size give EINVAL.
    const Case cases[] = {
        // The name first, whatever else is wrong.
        {"/plain", "user.Comment", "x", 1, 0, -ENOTSUP},
        {"/plain", "user.comment2", big.data(), big.size(), XATTR_CREATE | XATTR_REPLACE, -ENOTSUP},
        {"/commented", "user.commen", nullptr, 1, XATTR_CREATE, -ENOTSUP},
        {"/plain", "", "x", 1, 0, -ENOTSUP},
        {"/plain", "trusted.comment", "x", 1, 0, -ENOTSUP},
        // Then the size, before the flags.
        {"/commented", COMMENT, big.data(), big.size(), XATTR_CREATE, -ENOSPC},
        {"/plain", COMMENT, nullptr, big.size(), XATTR_REPLACE, -ENOSPC},
        // Then the flags, before a missing value.
        {"/commented", COMMENT, nullptr, 1, XATTR_CREATE, -EEXIST},
        {"/plain", COMMENT, nullptr, 1, XATTR_REPLACE, -ENODATA},
        // Both flags together never pass.
        {"/commented", COMMENT, "x", 1, XATTR_CREATE | XATTR_REPLACE, -EEXIST},
        {"/plain", COMMENT, "x", 1, XATTR_CREATE | XATTR_REPLACE, -ENODATA},
        {"/plain", COMMENT, nullptr, 3, 0, -EINVAL},
    };
    // After each refusal, both the comment from the archive and the absent one are rechecked, and
    // neither may be marked as changed.
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, orvane_setxattr(c.path, c.name, c.value, c.size, c.flags))
            << c.path << " " << c.name << " size " << c.size << " flags " << c.flags;
        EXPECT_EQ(ODD_COMMENT, commentOf("/commented")) << c.name;
        EXPECT_EQ("<none " + std::to_string(ENODATA) + ">", commentOf("/plain")) << c.name;
        EXPECT_FALSE(node("commented")->isCommentChanged()) << c.name;
        EXPECT_FALSE(node("plain")->isCommentChanged()) << c.name;
    }
}

TEST_F(AttributeOpsTest, CommentsAreAnyBytesUpTo65535) {
    struct Case {
        const char *path;
        std::string value;
        int flags;
    };
    // The plain cases run in order: create on a node with no comment, replace the comment just
    // made, then a maximal comment with no flags.
    const Case cases[] = {
        {"/plain", ODD_COMMENT, XATTR_CREATE},
        {"/plain", "replaced", XATTR_REPLACE},
        {"/plain", std::string(65535, '\xA7'), 0},
        {"/d", "on a directory", XATTR_CREATE},
        // NULs after the first byte; one at the start would read back as no
        // comment and is refused.
        {"/link", std::string("\x01\0", 2), 0},
        {"/commented", "over the one from the archive", XATTR_REPLACE},
        // The root's comment is the archive's.
        {"/", "new archive comment", XATTR_REPLACE},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, orvane_setxattr(c.path, COMMENT, c.value.data(), c.value.size(), c.flags))
            << c.path;
        EXPECT_EQ(c.value, commentOf(c.path)) << c.path;
        // The stored length must match the bytes given, NULs included, so the comment is not cut
        // at the first NUL.
        EXPECT_TRUE(node(c.path + 1)->isCommentChanged()) << c.path;
        EXPECT_EQ(c.value.size(), node(c.path + 1)->getCommentLength()) << c.path;
    }
    // Nothing else counts as a change of the comment.
    EXPECT_FALSE(node("plain")->isMetadataChanged());
}

TEST_F(AttributeOpsTest, TheArchiveCommentIsTheRootsAttribute) {
    // The root's attribute is the archive comment, read back with its embedded NUL.
    EXPECT_EQ(std::string("archive\0comment", 15), commentOf("/"));
    EXPECT_EQ(ODD_COMMENT, commentOf("/commented"));
    // A directory with no comment reports ENODATA, the errno for a missing attribute.
    EXPECT_EQ("<none " + std::to_string(ENODATA) + ">", commentOf("/d"));
}

TEST_F(AttributeOpsTest, EmptyAndNullValues) {
    char list[32];
    // A value of no bytes leaves a comment that exists.
    ASSERT_EQ(0, orvane_setxattr("/plain", COMMENT, "", 0, XATTR_CREATE));
    EXPECT_TRUE(node("plain")->hasComment());
    EXPECT_EQ(0, orvane_getxattr("/plain", COMMENT, nullptr, 0));
    // The list still names the attribute: 12 characters plus a NUL makes 13.
    EXPECT_EQ(13, orvane_listxattr("/plain", list, sizeof(list)));
    EXPECT_EQ(-EEXIST, orvane_setxattr("/plain", COMMENT, "", 0, XATTR_CREATE));

    // No value at all removes it, without removexattr's test.
    ASSERT_EQ(0, orvane_setxattr("/plain", COMMENT, nullptr, 0, 0));
    EXPECT_FALSE(node("plain")->hasComment());
    EXPECT_EQ(0, orvane_listxattr("/plain", list, sizeof(list)));
    ASSERT_EQ(0, orvane_setxattr("/d", COMMENT, nullptr, 0, 0));
    EXPECT_FALSE(node("d")->hasComment());
    EXPECT_TRUE(node("d")->isCommentChanged());
}

TEST_F(AttributeOpsTest, GetxattrSizes) {
    struct Case {
        size_t size;
        int result;
        bool copied;
    };
    // The length of ODD_COMMENT is 15.
    const int length = static_cast<int>(ODD_COMMENT.size());
    const Case cases[] = {
        {0, length, false},
        {1, -ERANGE, false},
        {ODD_COMMENT.size() - 1, -ERANGE, false},
        {ODD_COMMENT.size(), length, true},
        {ODD_COMMENT.size() + 10, length, true},
    };
    for (const Case &c : cases) {
        // The buffer is prefilled with '#', so any byte written outside what is expected shows up.
        std::string buf(ODD_COMMENT.size() + 10, '#');
        EXPECT_EQ(c.result, orvane_getxattr("/commented", COMMENT, &buf[0], c.size)) << c.size;
        if (c.copied) {
            EXPECT_EQ(ODD_COMMENT, buf.substr(0, ODD_COMMENT.size())) << c.size;
            // No NUL added after the bytes.
            EXPECT_EQ(std::string(10, '#'), buf.substr(ODD_COMMENT.size())) << c.size;
        } else {
            // Both a probe with size 0 and an ERANGE refusal leave the buffer untouched.
            EXPECT_EQ(std::string(buf.size(), '#'), buf) << c.size;
        }
    }
}

TEST_F(AttributeOpsTest, OnlyTheExactNameIsTheComment) {
    // Names that differ by case, by one character, by a trailing space, or only in the prefix.
    const char *names[] = {"user.Comment", "user.comment2", "user.commen", "user.", "",
                           "USER.COMMENT", "user.comment "};
    for (const char *path : {"/commented", "/plain"}) {
        for (const char *name : names) {
            char buf[64];
            EXPECT_EQ(-ENOTSUP, orvane_setxattr(path, name, "x", 1, 0)) << path << " " << name;
            // Reading any other name gives ENODATA, even with size 0, while setting one gives
            // ENOTSUP.
            EXPECT_EQ(-ENODATA, orvane_getxattr(path, name, buf, sizeof(buf)))
                << path << " " << name;
            EXPECT_EQ(-ENODATA, orvane_getxattr(path, name, buf, 0)) << path << " " << name;
            EXPECT_EQ(-ENODATA, orvane_removexattr(path, name)) << path << " " << name;
        }
    }
    EXPECT_EQ(ODD_COMMENT, commentOf("/commented"));
    EXPECT_FALSE(node("commented")->isCommentChanged());
}

TEST_F(AttributeOpsTest, ListxattrSizes) {
    struct Case {
        const char *path;
        size_t size;
        int result;
    };
    // The list is "user.comment" with its NUL, 13 bytes, so a size of 12 is too small. A node with
    // no comment returns 0 whatever size is given.
    const Case cases[] = {
        {"/commented", 0, 13},  {"/commented", 12, -ERANGE},
        {"/commented", 13, 13}, {"/commented", 40, 13},
        {"/plain", 0, 0},       {"/plain", 12, 0},
        {"/plain", 40, 0},
    };
    for (const Case &c : cases) {
        std::string buf(40, '#');
        EXPECT_EQ(c.result, orvane_listxattr(c.path, &buf[0], c.size)) << c.path << " " << c.size;
        // Only the 13 list bytes are written; the remaining 27 of the 40 keep their '#'.
        if (c.result == 13 && c.size > 0) {
            EXPECT_EQ(std::string("user.comment\0", 13) + std::string(27, '#'), buf)
                << c.path << " " << c.size;
        } else {
            EXPECT_EQ(std::string(40, '#'), buf) << c.path << " " << c.size;
        }
    }
}

TEST_F(AttributeOpsTest, RemovexattrClearsAndMarks) {
    // Removing a comment that does not exist is refused and does not mark the node.
    EXPECT_EQ(-ENODATA, orvane_removexattr("/plain", COMMENT));
    EXPECT_FALSE(node("plain")->isCommentChanged());

    // The root is included, so removing the archive comment works like removing an entry's
    // comment.
    for (const char *path : {"/commented", "/"}) {
        ASSERT_EQ(0, orvane_removexattr(path, COMMENT)) << path;
        EXPECT_FALSE(node(path + 1)->hasComment()) << path;
        EXPECT_EQ(0, node(path + 1)->getCommentLength()) << path;
        EXPECT_TRUE(node(path + 1)->isCommentChanged()) << path;
        EXPECT_EQ(-ENODATA, orvane_removexattr(path, COMMENT)) << path;
        char list[16];
        // Once removed, the comment no longer appears in the list, so the list is empty.
        EXPECT_EQ(0, orvane_listxattr(path, list, sizeof(list))) << path;
    }
    // An owned comment is freed when removed (the sanitizer build checks).
    ASSERT_EQ(0, orvane_setxattr("/plain", COMMENT, "owned", 5, 0));
    ASSERT_EQ(0, orvane_removexattr("/plain", COMMENT));
    EXPECT_FALSE(node("plain")->hasComment());
}

}  // namespace

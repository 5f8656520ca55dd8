// The file behind a read-write mount: which path a given one resolves to
// (links followed, also to where no file is yet), the lock that keeps a
// second holder out and goes with a move, the watch on the path of a new
// archive, and the owner given back to a replaced file.
#include "tree/archiveFile.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/tempDir.h"

namespace {

class ArchiveFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary directory may itself lie behind a link.
        char real[PATH_MAX];
        ASSERT_NE(nullptr, realpath(tmp.path().c_str(), real));
        base = real;
    }
    std::string at(const std::string &relative) const { return base + "/" + relative; }
    void link(const std::string &target, const std::string &name) {
        ASSERT_EQ(0, symlink(target.c_str(), at(name).c_str())) << strerror(errno);
    }

    TempDir tmp;
    std::string base;
};

TEST_F(ArchiveFileTest, ResolveFollowsEveryLinkAlsoToWhereNoFileIsYet) {
    ASSERT_EQ(0, mkdir(at("sub").c_str(), 0755));
    writeFileBytes(at("a.zip"), "a");
    writeFileBytes(at("sub/x.zip"), "x");
    link("a.zip", "link.zip");
    link("link.zip", "chain.zip");
    link(base + "/a.zip", "absolute.zip");
    link("sub", "dirlink");
    link("sub/new.zip", "dangling.zip");
    link(base + "/sub/abs.zip", "danglingAbsolute.zip");
    link("dangling.zip", "danglingChain.zip");
    link("../sub/up.zip", "sub/dangleUp.zip");
    link("nodir/x.zip", "intoMissing.zip");
    link("loop2.zip", "loop1.zip");
    link("loop1.zip", "loop2.zip");

    struct Case {
        std::string given;  // relative to base
        int error;
        std::string resolved;  // relative to base; "/..." stays absolute
    };
    const Case cases[] = {
        {"a.zip", 0, "a.zip"},
        {"link.zip", 0, "a.zip"},
        {"chain.zip", 0, "a.zip"},
        {"absolute.zip", 0, "a.zip"},
        {"dirlink/x.zip", 0, "sub/x.zip"},
        {"sub/../a.zip", 0, "a.zip"},
        // Nothing there yet: the directory's real path and the name.
        {"missing.zip", 0, "missing.zip"},
        {"dirlink/missing.zip", 0, "sub/missing.zip"},
        {"dangling.zip", 0, "sub/new.zip"},
        {"danglingAbsolute.zip", 0, "sub/abs.zip"},
        {"danglingChain.zip", 0, "sub/new.zip"},
        {"sub/dangleUp.zip", 0, "sub/up.zip"},
        // Nowhere to make it.
        {"nodir/a.zip", ENOENT, ""},
        {"intoMissing.zip", ENOENT, ""},
        {"nodir/", ENOENT, ""},
        {"new/", ENOENT, ""},
        {"a.zip/x", ENOTDIR, ""},
        {"loop1.zip", ELOOP, ""},
    };
    for (const Case &c : cases) {
        ArchiveFile file;
        EXPECT_EQ(c.error, file.resolve(at(c.given).c_str())) << c.given;
        if (c.error == 0) {
            EXPECT_EQ(at(c.resolved), file.path()) << c.given;
        } else {
            EXPECT_EQ("", file.path()) << c.given;
        }
    }
    // A new name at the root joins without a double slash.
    ArchiveFile root;
    ASSERT_EQ(0, root.resolve("/orvane-test-no-such-archive.zip"));
    EXPECT_EQ("/orvane-test-no-such-archive.zip", root.path());
}

TEST_F(ArchiveFileTest, TheLockKeepsASecondHolderOutAndMovesWithTheObject) {
    writeFileBytes(at("a.zip"), "a");
    link("a.zip", "link.zip");
    ArchiveFile first;
    ASSERT_EQ(0, first.resolve(at("a.zip").c_str()));
    ASSERT_EQ(0, first.lock());

    // Another open of the same file, also through a link, is refused.
    for (const char *given : {"a.zip", "link.zip"}) {
        ArchiveFile second;
        ASSERT_EQ(0, second.resolve(at(given).c_str()));
        EXPECT_EQ(EWOULDBLOCK, second.lock()) << given;
    }
    {
        ArchiveFile moved(std::move(first));
        ArchiveFile second;
        ASSERT_EQ(0, second.resolve(at("a.zip").c_str()));
        EXPECT_EQ(EWOULDBLOCK, second.lock()) << "the move let the lock go";
        ArchiveFile assigned;
        assigned = std::move(moved);
        ArchiveFile third;
        ASSERT_EQ(0, third.resolve(at("a.zip").c_str()));
        EXPECT_EQ(EWOULDBLOCK, third.lock()) << "the assignment let the lock go";
        // The moved-from object holds nothing to let go.
        first.unlock();
        moved.unlock();
        ArchiveFile fourth;
        ASSERT_EQ(0, fourth.resolve(at("a.zip").c_str()));
        EXPECT_EQ(EWOULDBLOCK, fourth.lock());
        assigned.unlock();
        ArchiveFile fifth;
        ASSERT_EQ(0, fifth.resolve(at("a.zip").c_str()));
        EXPECT_EQ(0, fifth.lock()) << "unlock kept the lock";
    }
    // The destructor lets it go too.
    ArchiveFile last;
    ASSERT_EQ(0, last.resolve(at("a.zip").c_str()));
    EXPECT_EQ(0, last.lock());
}

TEST_F(ArchiveFileTest, ThePathOfANewArchiveIsWatched) {
    writeFileBytes(at("old.zip"), "old");
    ArchiveFile existing;
    ASSERT_EQ(0, existing.resolve(at("old.zip").c_str()));
    ASSERT_EQ(0, existing.lock());
    ArchiveFile fresh;
    ASSERT_EQ(0, fresh.resolve(at("new.zip").c_str()));
    ASSERT_EQ(0, fresh.lock());
    EXPECT_FALSE(fresh.appeared());
    EXPECT_FALSE(existing.appeared());
    ArchiveFile unknown;
    EXPECT_FALSE(unknown.appeared());

    // Anything at the path counts, a link to nothing included.
    link("elsewhere", "new.zip");
    EXPECT_TRUE(fresh.appeared());
    ASSERT_EQ(0, unlink(at("new.zip").c_str()));
    EXPECT_FALSE(fresh.appeared());
    writeFileBytes(at("new.zip"), "theirs");
    EXPECT_TRUE(fresh.appeared());
    // A replaced file is no new one.
    ASSERT_EQ(0, rename(at("new.zip").c_str(), at("old.zip").c_str()));
    EXPECT_FALSE(existing.appeared());
    // Nothing was locked, so nothing is given back.
    EXPECT_EQ(0, fresh.restoreOwner());
}

TEST_F(ArchiveFileTest, AReplacedFileGetsTheOwnerGroupAndModeBack) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const Case cases[] = {
        {12345, 23456, 0640},
        {0, 0, 0600},
        {0, 23456, 0604},
        {12345, 0, 02750},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
        const std::string path = at("a.zip");
        writeFileBytes(path, "old");
        ASSERT_EQ(0, chown(path.c_str(), c.uid, c.gid));
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        ArchiveFile file;
        ASSERT_EQ(0, file.resolve(path.c_str()));
        ASSERT_EQ(0, file.lock());

        // As libzip replaces it: a new file of root's, renamed over it.
        writeFileBytes(at("a.zip.tmp"), "new");
        ASSERT_EQ(0, chmod(at("a.zip.tmp").c_str(), 0644));
        ASSERT_EQ(0, rename(at("a.zip.tmp").c_str(), path.c_str()));
        EXPECT_EQ(0, file.restoreOwner());
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(c.uid, st.st_uid);
        EXPECT_EQ(c.gid, st.st_gid);
        EXPECT_EQ(c.mode, st.st_mode & 07777);
        EXPECT_EQ("new", readFileBytes(path));

        // libzip removes an archive left without entries: nothing to do.
        ASSERT_EQ(0, unlink(path.c_str()));
        EXPECT_EQ(0, file.restoreOwner());
    }
}

TEST_F(ArchiveFileTest, AWritableDirectoryPassesTheCheck) {
    ASSERT_EQ(0, mkdir(at("sub").c_str(), 0755));
    for (const char *given : {"a.zip", "sub/a.zip"}) {
        ArchiveFile file;
        ASSERT_EQ(0, file.resolve(at(given).c_str()));
        EXPECT_EQ(0, file.checkDirectory()) << given;
    }
}

}  // namespace

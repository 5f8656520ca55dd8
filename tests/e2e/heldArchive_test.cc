// A mount holds its archive's directory and file from its start to its
// save: a directory moved away during a root-run mount, with a link to one
// of root's directories put in its place, does not redirect the save, for
// an archive that was there and for a new one; the owner of another user's
// archive is given to the new file before it replaces the old, so nothing
// is said about it when nothing was written; and an empty file left at
// the path of a new archive by a mount that was killed is taken for a new
// archive, and left exactly as it was when nothing is saved into it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveEntries.h"

namespace {

std::string errorText() { return strerror(errno); }

class HeldArchiveTest : public MountTest {};

// Root mounts a user's archive in the user's directory; the user moves the
// directory away and puts a link to a directory of root's in its place,
// where root has a file of the archive's name. The save goes into the
// moved directory; root's file keeps its owner, mode and contents.
TEST_F(HeldArchiveTest, ADirectorySwappedDuringTheMountDoesNotRedirectTheSave) {
    if (geteuid() != 0) {
        ORVANE_REQUIREMENT_MISSING("mounting another user's archive as root needs root");
    }
    const User user = nobody();
    for (bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "existing archive" : "new archive");
        const std::string top = dir.file(existing ? "existing" : "new");
        const std::string home = top + "/home";
        const std::string rootdir = top + "/rootdir";
        for (const std::string &d : {top, home, home + "/dir", rootdir}) {
            ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << d << ": " << errorText();
        }
        for (const std::string &d : {home, home + "/dir"}) {
            ASSERT_EQ(0, chown(d.c_str(), user.uid, user.gid)) << errorText();
        }
        ASSERT_EQ(0, chmod(rootdir.c_str(), 0700));
        const std::string secret = rootdir + "/shadow";
        writeFileBytes(secret, "root:secret\n");
        ASSERT_EQ(0, chmod(secret.c_str(), 0640));
        const std::string archive = home + "/dir/shadow";
        if (existing) {
            writeTwoFileArchive(archive);
            ASSERT_EQ(0, chown(archive.c_str(), user.uid, user.gid)) << errorText();
            ASSERT_EQ(0, chmod(archive.c_str(), 0644));
        }

        ASSERT_TRUE(mount.start(top + "/home/dir/shadow", {}));
        writeFileBytes(mount.path("g"), "changed\n");
        // What the user does meanwhile.
        ASSERT_EQ(0, rename((home + "/dir").c_str(), (home + "/dir.old").c_str())) << errorText();
        ASSERT_EQ(0, symlink("../rootdir", (home + "/dir").c_str())) << errorText();
        ASSERT_TRUE(mount.unmount());
        EXPECT_EQ("", mount.hostErrors());

        struct stat st;
        ASSERT_EQ(0, lstat(secret.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0u, st.st_gid);
        EXPECT_EQ(0640u, st.st_mode & 07777);
        EXPECT_EQ("root:secret\n", readFileBytes(secret));
        EXPECT_EQ(std::set<std::string>{"shadow"}, namesIn(rootdir));

        const std::string saved = home + "/dir.old/shadow";
        EXPECT_EQ(std::set<std::string>{"shadow"}, namesIn(home + "/dir.old"))
            << "the save left another file";
        std::string got;
        EXPECT_TRUE(readEntry(saved, "g", got));
        EXPECT_EQ("changed\n", got);
        if (existing) {
            EXPECT_TRUE(readEntry(saved, "f", got));
            EXPECT_EQ("old", got);
            ASSERT_EQ(0, lstat(saved.c_str(), &st));
            EXPECT_EQ(user.uid, st.st_uid);
            EXPECT_EQ(user.gid, st.st_gid);
            EXPECT_EQ(0644u, st.st_mode & 07777);
        }
    }
}

// The old owner is given to the new archive before it replaces the old
// one, so a mount that wrote nothing (only read, or was never mounted)
// has nothing to say about owners.
TEST_F(HeldArchiveTest, NothingIsSaidOfTheOwnerWhenNothingWasWritten) {
    if (geteuid() != 0) {
        ORVANE_REQUIREMENT_MISSING("mounting another user's archive as root needs root");
    }
    const User user = nobody();
    const std::string home = dir.file("home");
    ASSERT_EQ(0, mkdir(home.c_str(), 0755)) << errorText();
    ASSERT_EQ(0, chown(home.c_str(), user.uid, user.gid)) << errorText();
    const std::string archive = home + "/a.zip";
    writeTwoFileArchive(archive);
    ASSERT_EQ(0, chown(archive.c_str(), user.uid, user.gid)) << errorText();
    const std::string bytes = readFileBytes(archive);

    ASSERT_TRUE(mount.start(archive, {}));
    EXPECT_EQ("untouched", readFileBytes(mount.path("g")));
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());

    // An option that FUSE refuses: the mount object ends unmounted.
    const ProcessResult r =
        runProgram(hostProgram(), {"-f", "-o", "no_such_fuse_option", archive, mount.mountPoint()},
                   dir.path());
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ(std::string::npos, r.err.find("owner")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("no_such_fuse_option")) << r.err;

    EXPECT_TRUE(bytes == readFileBytes(archive)) << "the archive changed";
    struct stat st;
    ASSERT_EQ(0, lstat(archive.c_str(), &st));
    EXPECT_EQ(user.uid, st.st_uid);
}

// A read-write mount of a path without an archive makes an empty file
// there and locks it; a mount that is killed leaves that file behind. The
// next read-write mount takes it for a new archive: shown empty, saved
// there when it gets entries, and left exactly as it was when not. A
// read-only mount refuses it, as unzip does.
TEST_F(HeldArchiveTest, AnEmptyFileLeftByAKilledMountIsANewArchive) {
    const std::string given = "new.zip";
    const std::string archive = dir.file(given);
    ASSERT_TRUE(mount.start(given, {}));
    ASSERT_EQ(0, kill(mount.pid(), SIGKILL)) << errorText();
    ASSERT_TRUE(mount.detach());
    ASSERT_TRUE(mount.waitForExit(-1));
    struct stat left;
    ASSERT_EQ(0, lstat(archive.c_str(), &left)) << "no empty file left to test with";
    ASSERT_EQ(0, left.st_size);
    ASSERT_EQ(0, chmod(archive.c_str(), 0640));
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, archive.c_str(), old, 0));
    ASSERT_EQ(0, lstat(archive.c_str(), &left));

    const ProcessResult r =
        runProgram(hostProgram(), {"-f", "-r", given, mount.mountPoint()}, dir.path());
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ(openFailure(given, "Not a zip archive"), r.err);

    // Nothing saved: the file stays as it was, to the inode and the time.
    ASSERT_TRUE(mount.start(given, {}));
    EXPECT_EQ((std::vector<std::string>{".", ".."}), listDirectory(mount.mountPoint()));
    ASSERT_EQ(0, mkdir(mount.path("gone").c_str(), 0755)) << errorText();
    ASSERT_EQ(0, rmdir(mount.path("gone").c_str())) << errorText();
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());
    struct stat st;
    ASSERT_EQ(0, lstat(archive.c_str(), &st)) << "the empty file was removed";
    EXPECT_EQ(left.st_ino, st.st_ino);
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(left.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(left.st_mtim.tv_nsec, st.st_mtim.tv_nsec);

    // Entries: saved there, with the empty file's mode.
    ASSERT_TRUE(mount.start(given, {}));
    writeFileBytes(mount.path("f"), "first");
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());
    std::string got;
    EXPECT_TRUE(readEntry(archive, "f", got));
    EXPECT_EQ("first", got);
    ASSERT_EQ(0, lstat(archive.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

}  // namespace

// Where a read-write mount saves its archive, and who may hold it: mounted
// through a symbolic link, the archive that the link names gets the changes
// and the link stays a link; the archive keeps its owner, group and mode;
// a second read-write mount of a mounted archive is refused, in the
// foreground and in the background, while read-only mounts of it are not;
// and a read-only mount of an archive on a read-only file system still
// works where a read-write one is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/hostRun.h"
#include "tests/e2e/mountFixture.h"
#include "tests/e2e/smallTmpfs.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveEntries.h"

namespace {

std::string errorText() { return strerror(errno); }

std::string linkTarget(const std::string &path) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

class WritableArchiveTest : public MountTest {};

// The links are made in a directory of their own for each case; the
// archive lives in its subdirectory "real". Paths are relative to that
// directory, which is where the host runs.
TEST_F(WritableArchiveTest, ThroughSymbolicLinksTheArchiveTheyNameIsSaved) {
    struct Case {
        const char *label;
        std::vector<std::pair<std::string, std::string>> links;  // name, target
        std::string given;                                       // the path mounted
        std::string archive;                                     // the file it names
        bool exists;                                             // before the mount
    };
    const Case cases[] = {
        {"link", {{"link.zip", "real/a.zip"}}, "link.zip", "real/a.zip", true},
        {"chain", {{"l1.zip", "l2.zip"}, {"l2.zip", "real/a.zip"}}, "l1.zip", "real/a.zip", true},
        {"absolute", {{"abs.zip", "@/real/a.zip"}}, "abs.zip", "real/a.zip", true},
        {"directory", {{"dirlink", "real"}}, "dirlink/a.zip", "real/a.zip", true},
        // A link to where no archive is yet: the new archive goes there.
        {"dangling", {{"new.zip", "real/b.zip"}}, "new.zip", "real/b.zip", false},
        {"dangling chain",
         {{"n1.zip", "n2.zip"}, {"n2.zip", "real/c.zip"}},
         "n1.zip",
         "real/c.zip",
         false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string base = dir.file("case" + std::to_string(n++));
        ASSERT_EQ(0, mkdir(base.c_str(), 0755)) << errorText();
        ASSERT_EQ(0, mkdir((base + "/real").c_str(), 0755)) << errorText();
        const std::string archive = base + "/" + c.archive;
        if (c.exists) {
            writeTwoFileArchive(archive);
        }
        std::set<std::string> linkNames{"real"};
        for (const auto &link : c.links) {
            std::string target = link.second;
            if (target[0] == '@') {
                target = base + target.substr(1);
            }
            ASSERT_EQ(0, symlink(target.c_str(), (base + "/" + link.first).c_str())) << errorText();
            linkNames.insert(link.first);
        }

        ASSERT_TRUE(mount.start(base.substr(dir.path().size() + 1) + "/" + c.given, {}));
        writeFileBytes(mount.path("f"), "changed");
        writeFileBytes(mount.path("added"), "added");
        ASSERT_TRUE(mount.unmount());

        for (const auto &link : c.links) {
            struct stat st;
            ASSERT_EQ(0, lstat((base + "/" + link.first).c_str(), &st)) << link.first;
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << link.first << " is no link any more";
            const std::string target =
                link.second[0] == '@' ? base + link.second.substr(1) : link.second;
            EXPECT_EQ(target, linkTarget(base + "/" + link.first));
        }
        std::string got;
        EXPECT_TRUE(readEntry(archive, "f", got)) << archive;
        EXPECT_EQ("changed", got);
        EXPECT_TRUE(readEntry(archive, "added", got)) << archive;
        EXPECT_EQ("added", got);
        // Nothing else was made: no archive beside the links, no temporary
        // file beside the archive.
        EXPECT_EQ(linkNames, namesIn(base));
        EXPECT_EQ(std::set<std::string>{c.archive.substr(5)}, namesIn(base + "/real"));
    }
}

// libzip writes a new file and renames it over the archive; the new file
// must have the old one's owner, group and mode, not those of the user who
// mounted it.
TEST_F(WritableArchiveTest, TheArchiveKeepsItsOwnerGroupAndMode) {
    if (geteuid() != 0) {
        ORVANE_REQUIREMENT_MISSING("giving a file to another user needs root");
    }
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const Case cases[] = {
        {12345, 23456, 0640},
        {0, 23456, 0604},
        {23456, 0, 0600},
        {12345, 12345, 0664},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
        const std::string archive = dir.file("owned.zip");
        writeTwoFileArchive(archive);
        ASSERT_EQ(0, chown(archive.c_str(), c.uid, c.gid)) << errorText();
        ASSERT_EQ(0, chmod(archive.c_str(), c.mode)) << errorText();
        struct stat before;
        ASSERT_EQ(0, stat(archive.c_str(), &before));

        ASSERT_TRUE(mount.start("owned.zip", {}));
        writeFileBytes(mount.path("f"), "changed");
        ASSERT_TRUE(mount.unmount());

        struct stat after;
        ASSERT_EQ(0, stat(archive.c_str(), &after));
        // A new file, so the save did take place.
        EXPECT_NE(before.st_ino, after.st_ino);
        EXPECT_EQ(c.uid, after.st_uid);
        EXPECT_EQ(c.gid, after.st_gid);
        EXPECT_EQ(c.mode, after.st_mode & 07777);
        std::string got;
        EXPECT_TRUE(readEntry(archive, "f", got));
        EXPECT_EQ("changed", got);
        ASSERT_EQ(0, unlink(archive.c_str()));
    }
}

// Two read-write mounts of one archive would each write their own version
// at unmount, the later replacing the earlier. The lock must also hold when
// the first host went into the background, where the process that serves
// the mount is a fork of the one that took the lock.
TEST_F(WritableArchiveTest, ASecondReadWriteMountOfAMountedArchiveIsRefused) {
    const std::string archive = dir.file("a.zip");
    writeTwoFileArchive(archive);
    ASSERT_EQ(0, symlink("a.zip", dir.file("link.zip").c_str()));
    const std::string second = dir.file("mnt2");
    ASSERT_EQ(0, mkdir(second.c_str(), 0755));

    struct Attempt {
        std::vector<std::string> options;
        std::string given;
        bool refused;
    };
    const Attempt attempts[] = {
        {{}, "a.zip", true},       {{}, "link.zip", true},   {{}, archive, true},
        {{"-t"}, "./a.zip", true}, {{"-r"}, "a.zip", false}, {{"-r"}, "link.zip", false},
    };
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "first mount in the background" : "first mount with -f");
        const std::string marker = background ? "from-background" : "from-foreground";
        {
            HostRun first(dir.path(), dir.file("mnt"));
            ASSERT_TRUE(first.start("a.zip", {}, background));
            writeFileBytes(mount.path(marker), "first");

            for (const Attempt &a : attempts) {
                SCOPED_TRACE(a.given + (a.refused ? " read-write" : " read-only"));
                if (a.refused) {
                    std::vector<std::string> args = a.options;
                    args.push_back(a.given);
                    const ProcessResult r = runRefused(args, second, dir.path());
                    EXPECT_EQ(1, r.exitStatus);
                    EXPECT_EQ(openFailure(a.given, "locked by another process"), r.err);
                    EXPECT_EQ("", r.out);
                } else {
                    const TempDir work;
                    Mount other(work.path(), second);
                    ASSERT_TRUE(other.start(dir.file(a.given), a.options));
                    std::string got = readFileBytes(other.path("g"));
                    EXPECT_EQ("untouched", got);
                    EXPECT_TRUE(other.unmount());
                }
            }
            int status = -1;
            ASSERT_TRUE(first.unmount(status));
            EXPECT_EQ(0, status) << first.errors();
        }
        std::string got;
        EXPECT_TRUE(readEntry(archive, marker, got)) << "the first mount's change was lost";
        EXPECT_EQ("first", got);

        // The lock went with the mount.
        ASSERT_TRUE(mount.start("a.zip", {}));
        EXPECT_TRUE(mount.unmount());
    }
}

// A read-write mount of an archive on a read-only file system is refused
// (nothing could be saved); a read-only mount reads it as ever.
TEST_F(WritableArchiveTest, OnAReadOnlyFileSystemOnlyReadOnlyMountsAreAccepted) {
    SmallTmpfs fs(dir.file("ro"), 1 << 20);
    if (!fs.mounted()) {
        if (geteuid() != 0) {
            ORVANE_REQUIREMENT_MISSING("mounting a tmpfs needs root");
        }
        GTEST_SKIP() << fs.error();
    }
    const std::string archive = dir.file("ro/a.zip");
    writeTwoFileArchive(archive);
    ASSERT_TRUE(fs.remount(true));
    const std::string before = readFileBytes(archive);

    const ProcessResult r = runRefused({"ro/a.zip"}, mount.mountPoint(), dir.path());
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ(openFailure("ro/a.zip", strerror(EROFS)), r.err);

    ASSERT_TRUE(mount.start("ro/a.zip", {"-r"}));
    EXPECT_EQ("untouched", readFileBytes(mount.path("g")));
    EXPECT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());
    EXPECT_TRUE(before == readFileBytes(archive));
}

}  // namespace

// The file behind a read-write mount: which path a given one resolves to
// (links followed, also to where no file is yet), the lock that keeps a
// second holder out, goes with a move and lands on the file that the path
// names even when that is replaced meanwhile, the file made for a new
// archive, and the owner given back to a replaced file and to nothing else.
#include "tree/archiveFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/tempDir.h"
#include "tests/tree/archiveFileTestAccess.h"

namespace {

// Whether another open file description of the file at path is kept from
// an exclusive lock.
bool lockedElsewhere(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << path << ": " << strerror(errno);
        return false;
    }
    const bool refused = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return refused;
}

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

// Where no archive is yet, lock makes an empty file and locks it, so that a
// second mount is refused as for an existing archive. The mount's end
// removes it when it is still there as made.
TEST_F(ArchiveFileTest, TheFileOfANewArchiveIsMadeLockedAndGoesWhenLeftAsMade) {
    struct Case {
        const char *label;
        // What happens at the path while mounted.
        void (*meanwhile)(const std::string &path);
        bool appeared;
        // What is at the path after unlock: "" for nothing, else its bytes.
        std::string left;
    };
    const Case cases[] = {
        {"left as made", [](const std::string &) {}, false, ""},
        {"removed", [](const std::string &path) { ASSERT_EQ(0, unlink(path.c_str())); }, false, ""},
        {"written into", [](const std::string &path) { writeFileBytes(path, "theirs"); }, true,
         "theirs"},
        {"replaced by an empty file",
         [](const std::string &path) {
             writeFileBytes(path + ".tmp", "");
             ASSERT_EQ(0, rename((path + ".tmp").c_str(), path.c_str()));
         },
         true, "<empty>"},
    };
    const mode_t oldMask = umask(027);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = at("new.zip");
        ArchiveFile fresh;
        ASSERT_EQ(0, fresh.resolve(path.c_str()));
        ASSERT_EQ(0, fresh.lock());
        EXPECT_TRUE(fresh.created());
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0, st.st_size);
        // 0666 less the umask, as libzip makes a new archive.
        EXPECT_EQ(0640u, st.st_mode & 07777);
        EXPECT_FALSE(fresh.appeared());

        // A second mount finds it locked and makes nothing.
        ArchiveFile second;
        ASSERT_EQ(0, second.resolve(path.c_str()));
        EXPECT_EQ(EWOULDBLOCK, second.lock());
        EXPECT_FALSE(second.created());

        c.meanwhile(path);
        EXPECT_EQ(c.appeared, fresh.appeared());
        fresh.unlock();
        if (c.left.empty()) {
            EXPECT_NE(0, lstat(path.c_str(), &st)) << "the made file stayed";
        } else {
            const std::string bytes = readFileBytes(path);
            EXPECT_EQ(c.left, bytes.empty() ? "<empty>" : bytes);
            ASSERT_EQ(0, unlink(path.c_str()));
        }
    }
    umask(oldMask);

    // An archive that was there is not made, never counts as appeared, and
    // stays when the lock goes, empty or not.
    writeFileBytes(at("old.zip"), "");
    {
        ArchiveFile existing;
        ASSERT_EQ(0, existing.resolve(at("old.zip").c_str()));
        ASSERT_EQ(0, existing.lock());
        EXPECT_FALSE(existing.created());
        EXPECT_FALSE(existing.appeared());
    }
    struct stat st;
    EXPECT_EQ(0, lstat(at("old.zip").c_str(), &st));
    ArchiveFile unknown;
    EXPECT_FALSE(unknown.appeared());
    EXPECT_EQ(nullptr, unknown.restoreOwner());
}

// What the hooks below do to the path, and how often they were called.
int hookCalls = 0;
int replaceUpTo = 0;

// As a save replaces the archive: a new file renamed over the path.
void replaceFile(const std::string &path) {
    if (++hookCalls <= replaceUpTo) {
        writeFileBytes(path + ".new", "theirs " + std::to_string(hookCalls));
        ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
    }
}

// Another mount's save renames a new archive over the path after lock
// opened the old file and before it locked it: the lock must end up on the
// file that the path names, which libzip will open.
TEST_F(ArchiveFileTest, TheLockLandsOnTheFileThePathNamesAfterARaceWithASave) {
    const BeforeLock hook(replaceFile);
    for (bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "existing archive" : "new archive");
        const std::string path = at(existing ? "a.zip" : "new.zip");
        if (existing) {
            writeFileBytes(path, "old");
        }
        hookCalls = 0;
        replaceUpTo = 1;
        ArchiveFile file;
        ASSERT_EQ(0, file.resolve(path.c_str()));
        ASSERT_EQ(0, file.lock());
        EXPECT_EQ(2, hookCalls) << "lock did not start over";
        EXPECT_EQ("theirs 1", readFileBytes(path));
        EXPECT_TRUE(lockedElsewhere(path)) << "the lock is on the replaced file";
        // The file at the path now is the saver's, not made here.
        EXPECT_FALSE(file.created());
        file.unlock();
        EXPECT_EQ("theirs 1", readFileBytes(path));
    }

    // A path whose file is replaced every time: refused, never unlocked.
    hookCalls = 0;
    replaceUpTo = 1000000;
    ArchiveFile file;
    ASSERT_EQ(0, file.resolve(at("a.zip").c_str()));
    EXPECT_EQ(EAGAIN, file.lock());
    EXPECT_GT(hookCalls, 1);
    EXPECT_FALSE(lockedElsewhere(at("a.zip")));
}

// Whether the file at the path was locked when lock's hook first saw it.
int foundLocked = -1;

void noteWhetherLocked(const std::string &path) { foundLocked = lockedElsewhere(path) ? 1 : 0; }

// A second mount that opens the file of a new archive as soon as it is at
// the path finds it locked already: made first and locked afterwards, it
// could take the lock itself and leave both mounts refused and the empty
// file behind.
TEST_F(ArchiveFileTest, TheFileOfANewArchiveIsLockedWhenItAppears) {
    const BeforeLock hook(noteWhetherLocked);
    const std::string path = at("new.zip");
    ArchiveFile file;
    ASSERT_EQ(0, file.resolve(path.c_str()));
    ASSERT_EQ(0, file.lock());
    ASSERT_TRUE(file.created());
    EXPECT_EQ(1, foundLocked);
    file.unlock();
    struct stat st;
    EXPECT_NE(0, lstat(path.c_str(), &st)) << "the made file stayed";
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
        EXPECT_EQ(nullptr, file.restoreOwner());
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(c.uid, st.st_uid);
        EXPECT_EQ(c.gid, st.st_gid);
        EXPECT_EQ(c.mode, st.st_mode & 07777);
        EXPECT_EQ("new", readFileBytes(path));

        // libzip removes an archive left without entries: nothing to do.
        ASSERT_EQ(0, unlink(path.c_str()));
        EXPECT_EQ(nullptr, file.restoreOwner());
    }
}

// Whoever may write the directory can put something else at the path after
// libzip's rename: owner, group and mode go to the file just written (a
// regular file with one link, owned by this process's user) and to nothing
// else, which is left as it was.
TEST_F(ArchiveFileTest, TheOwnerGoesToNothingButTheFileJustWritten) {
    const std::string victim = at("victim");
    struct Case {
        const char *label;
        // Puts it at path, in place of the file libzip wrote.
        void (*put)(const std::string &path, const std::string &victim);
        bool needsRoot;
    };
    const Case cases[] = {
        {"a symbolic link",
         [](const std::string &path, const std::string &victim) {
             ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
         },
         false},
        {"a second link of a file",
         [](const std::string &path, const std::string &victim) {
             ASSERT_EQ(0, ::link(victim.c_str(), path.c_str()));
         },
         false},
        {"a FIFO",
         [](const std::string &path, const std::string &) {
             ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
         },
         false},
        {"another user's file",
         [](const std::string &path, const std::string &) {
             writeFileBytes(path, "theirs");
             ASSERT_EQ(0, chown(path.c_str(), 12345, 12345));
             ASSERT_EQ(0, chmod(path.c_str(), 0600));
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        const std::string path = at("a.zip");
        writeFileBytes(path, "old");
        ASSERT_EQ(0, chmod(path.c_str(), 0604));
        ArchiveFile file;
        ASSERT_EQ(0, file.resolve(path.c_str()));
        ASSERT_EQ(0, file.lock());

        writeFileBytes(victim, "victim");
        ASSERT_EQ(0, chmod(victim.c_str(), 0600));
        struct stat before;
        ASSERT_EQ(0, stat(victim.c_str(), &before));
        ASSERT_EQ(0, unlink(path.c_str()));
        c.put(path, victim);
        struct stat putBefore;
        ASSERT_EQ(0, lstat(path.c_str(), &putBefore));

        const char *why = file.restoreOwner();
        ASSERT_NE(nullptr, why);
        EXPECT_STREQ("the file at its path is not the one just written", why);
        struct stat after;
        ASSERT_EQ(0, stat(victim.c_str(), &after));
        EXPECT_EQ(before.st_uid, after.st_uid);
        EXPECT_EQ(before.st_gid, after.st_gid);
        EXPECT_EQ(0600u, after.st_mode & 07777);
        struct stat putAfter;
        ASSERT_EQ(0, lstat(path.c_str(), &putAfter));
        EXPECT_EQ(putBefore.st_uid, putAfter.st_uid);
        EXPECT_EQ(putBefore.st_mode, putAfter.st_mode);
        file.unlock();
        ASSERT_EQ(0, unlink(path.c_str()));
        ASSERT_EQ(0, unlink(victim.c_str()));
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

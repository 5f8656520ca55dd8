// The file behind a read-write mount: which path a given one resolves to
// (links followed, also to where no file is yet), the lock that keeps a
// second holder out, goes with a move and lands on the file that the path
// names even when that is replaced meanwhile, the file made for a new
// archive and an empty one found, a sticky directory that would refuse the
// save, and the save's new file: made in the held directory with the old
// file's owner, group, mode and lock before it replaces the archive's name
// there and nothing else.
#include "tree/archiveFile.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
public:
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

    // An archive that was there is not made and stays when the lock goes,
    // empty or not. An empty one (left by a mount that was killed, say) is
    // taken for a new archive: what happens to it meanwhile counts as for a
    // made one, but it stays exactly as it was, also when libzip asks to
    // remove an archive left without entries.
    for (const std::string bytes : {"", "PK not empty"}) {
        SCOPED_TRACE(bytes.empty() ? "empty" : "not empty");
        writeFileBytes(at("old.zip"), bytes);
        struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, at("old.zip").c_str(), times, 0));
        struct stat before;
        ASSERT_EQ(0, lstat(at("old.zip").c_str(), &before));
        {
            ArchiveFile existing;
            ASSERT_EQ(0, existing.resolve(at("old.zip").c_str()));
            ASSERT_EQ(0, existing.lock());
            EXPECT_FALSE(existing.created());
            EXPECT_EQ(bytes.empty(), existing.startsEmpty());
            EXPECT_FALSE(existing.appeared());
            if (bytes.empty()) {
                EXPECT_EQ(0, existing.removeArchive());
            }
        }
        struct stat after;
        ASSERT_EQ(0, lstat(at("old.zip").c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
        EXPECT_EQ(bytes, readFileBytes(at("old.zip")));
    }
    writeFileBytes(at("old.zip"), "");
    ArchiveFile found;
    ASSERT_EQ(0, found.resolve(at("old.zip").c_str()));
    ASSERT_EQ(0, found.lock());
    writeFileBytes(at("old.zip"), "theirs");
    EXPECT_TRUE(found.appeared());

    ArchiveFile unknown;
    EXPECT_FALSE(unknown.appeared());
    EXPECT_TRUE(unknown.rightsProblems().empty());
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

// The /proc name of a descriptor: opening it makes a new open file
// description of the same file.
std::string procName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The new archive has the old one's owner, group, mode and lock before it
// takes the old one's place: nothing between the rename and a later fix
// could let another mount lock it first, or leave it root's.
TEST_F(ArchiveFileTest, TheNewArchiveHasOwnerGroupModeAndLockBeforeItReplacesTheOld) {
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
        ASSERT_EQ(0, chmod(path.c_str(), 0644));
        ArchiveFile file;
        ASSERT_EQ(0, file.resolve(path.c_str()));
        ASSERT_EQ(0, file.lock());
        // As the file is when the save begins, not when it was locked.
        ASSERT_EQ(0, chown(path.c_str(), c.uid, c.gid));
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));

        ASSERT_EQ(0, file.beginReplacement());
        const int fd = file.replacementDescriptor();
        ASSERT_GE(fd, 0);
        struct stat made;
        ASSERT_EQ(0, fstat(fd, &made));
        EXPECT_EQ(c.uid, made.st_uid);
        EXPECT_EQ(c.gid, made.st_gid);
        EXPECT_EQ(c.mode, made.st_mode & 07777);
        EXPECT_TRUE(lockedElsewhere(procName(fd))) << "not locked before the rename";
        EXPECT_TRUE(file.rightsProblems().empty());
        EXPECT_EQ("old", readFileBytes(path));

        ASSERT_EQ(3, pwrite(fd, "new", 3, 0));
        ASSERT_EQ(0, file.syncReplacement());
        ASSERT_EQ(0, file.commitReplacement());
        EXPECT_EQ(-1, file.replacementDescriptor());
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_EQ(made.st_ino, st.st_ino);
        EXPECT_EQ("new", readFileBytes(path));
        EXPECT_TRUE(lockedElsewhere(path)) << "the new archive is not held";
        file.unlock();
        EXPECT_FALSE(lockedElsewhere(path));
        // Nothing but the archive in the directory: no new file is left.
        EXPECT_EQ(0, unlink(path.c_str()));
        EXPECT_EQ(0, rmdir(base.c_str())) << "a file was left beside the archive";
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
    }
}

// Writes bytes into the new file of a save begun on file, puts it on disk
// and commits it: 0, or what the commit answered.
int commitWith(ArchiveFile &file, const std::string &bytes) {
    if (file.beginReplacement() != 0) {
        ADD_FAILURE() << "no new file";
        return -1;
    }
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
              pwrite(file.replacementDescriptor(), bytes.data(), bytes.size(), 0));
    EXPECT_EQ(0, file.syncReplacement());
    return file.commitReplacement();
}

// What is at path without following a link: type, inode, and the bytes of
// a regular file.
struct Entry {
    mode_t type = 0;
    ino_t ino = 0;
    std::string bytes;
};
Entry entryAt(const std::string &path) {
    Entry e;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return e;
    }
    e.type = st.st_mode & S_IFMT;
    e.ino = st.st_ino;
    if (S_ISREG(st.st_mode)) {
        e.bytes = readFileBytes(path);
    }
    return e;
}
bool operator==(const Entry &a, const Entry &b) {
    return a.type == b.type && a.ino == b.ino && a.bytes == b.bytes;
}

// Whoever may write the archive's directory can change what its path names
// while it is mounted: move the directory and put a link to another one in
// its place, remove the archive, or put another file at its name (a link, a
// second name of another file, a FIFO, an archive renamed over it as `zip
// -u` or an editor does). The save goes to the held directory, and puts the
// new archive at the name only where the name still leads to the held file
// or to nothing; any other file there stays, and the new archive is kept
// beside it under its fresh name. Nothing that the path or a link names now
// is touched.
TEST_F(ArchiveFileTest, TheSaveReplacesOnlyTheHeldFile) {
    struct Case {
        const char *label;
        // Done while mounted; gets the test and the victim's path.
        void (*meanwhile)(ArchiveFileTest &t, const std::string &victim);
        // Where the saved archive is then, relative to base; null where
        // another file has the name and the new archive is kept beside it.
        const char *saved;
    };
    const Case cases[] = {
        {"directory moved and a link to another put in its place",
         [](ArchiveFileTest &t, const std::string &) {
             ASSERT_EQ(0, rename(t.at("d").c_str(), t.at("d.old").c_str()));
             t.link("other", "d");
         },
         "d.old/a.zip"},
        {"archive removed",
         [](ArchiveFileTest &t, const std::string &) {
             ASSERT_EQ(0, unlink(t.at("d/a.zip").c_str()));
         },
         "d/a.zip"},
        {"archive moved away and linked back under its name",
         [](ArchiveFileTest &t, const std::string &) {
             ASSERT_EQ(0, rename(t.at("d/a.zip").c_str(), t.at("d/b.zip").c_str()));
             ASSERT_EQ(0, ::link(t.at("d/b.zip").c_str(), t.at("d/a.zip").c_str()));
         },
         "d/a.zip"},
        {"a link to the victim at the name",
         [](ArchiveFileTest &t, const std::string &victim) {
             ASSERT_EQ(0, unlink(t.at("d/a.zip").c_str()));
             t.link(victim, "d/a.zip");
         },
         nullptr},
        {"a second name of the victim at the name",
         [](ArchiveFileTest &t, const std::string &victim) {
             ASSERT_EQ(0, unlink(t.at("d/a.zip").c_str()));
             ASSERT_EQ(0, ::link(victim.c_str(), t.at("d/a.zip").c_str()));
         },
         nullptr},
        {"a FIFO at the name",
         [](ArchiveFileTest &t, const std::string &) {
             ASSERT_EQ(0, unlink(t.at("d/a.zip").c_str()));
             ASSERT_EQ(0, mkfifo(t.at("d/a.zip").c_str(), 0600));
         },
         nullptr},
        {"another archive renamed over the name",
         [](ArchiveFileTest &t, const std::string &) {
             writeFileBytes(t.at("d/zi123456"), "theirs");
             ASSERT_EQ(0, rename(t.at("d/zi123456").c_str(), t.at("d/a.zip").c_str()));
         },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(0, mkdir(at("d").c_str(), 0755));
        ASSERT_EQ(0, mkdir(at("other").c_str(), 0755));
        writeFileBytes(at("d/a.zip"), "old");
        ASSERT_EQ(0, chmod(at("d/a.zip").c_str(), 0644));
        // The victim sits where the path leads afterwards.
        const std::string victim = at("other/a.zip");
        writeFileBytes(victim, "victim");
        ASSERT_EQ(0, chmod(victim.c_str(), 0600));
        struct stat before;
        ASSERT_EQ(0, stat(victim.c_str(), &before));

        ArchiveFile file;
        ASSERT_EQ(0, file.resolve(at("d/a.zip").c_str()));
        ASSERT_EQ(0, file.lock());
        c.meanwhile(*this, victim);
        const std::set<std::string> namesBefore = namesIn(at("d"));
        const Entry atName = entryAt(at("d/a.zip"));
        const int committed = commitWith(file, "new");
        if (c.saved != nullptr) {
            EXPECT_EQ(0, committed);
            EXPECT_EQ("", file.keptAs());
            struct stat saved;
            ASSERT_EQ(0, lstat(at(c.saved).c_str(), &saved));
            EXPECT_TRUE(S_ISREG(saved.st_mode));
            EXPECT_EQ(0644u, saved.st_mode & 07777);
            EXPECT_EQ("new", readFileBytes(at(c.saved)));
        } else {
            EXPECT_EQ(EEXIST, committed);
            EXPECT_TRUE(atName == entryAt(at("d/a.zip"))) << "the file at the name changed";
            const std::set<std::string> names = namesIn(at("d"));
            ASSERT_EQ(namesBefore.size() + 1, names.size());
            for (const std::string &name : names) {
                if (namesBefore.count(name) == 0) {
                    EXPECT_EQ(at("d/" + name), file.keptAs());
                }
            }
            ASSERT_NE("", file.keptAs());
            EXPECT_EQ("new", readFileBytes(file.keptAs()));
            struct stat kept;
            ASSERT_EQ(0, lstat(file.keptAs().c_str(), &kept));
            EXPECT_EQ(0644u, kept.st_mode & 07777);
        }
        // A save that libzip gives up afterwards leaves the kept file.
        file.discardReplacement();
        file.unlock();
        if (c.saved == nullptr) {
            EXPECT_EQ("new", readFileBytes(file.keptAs()));
        }
        struct stat after;
        ASSERT_EQ(0, stat(victim.c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_uid, after.st_uid);
        EXPECT_EQ(0600u, after.st_mode & 07777);
        EXPECT_EQ("victim", readFileBytes(victim));
        ASSERT_EQ(
            0,
            system(
                ("rm -rf '" + at("d") + "' '" + at("d.old") + "' '" + at("other") + "'").c_str()));
    }

    // A held directory that was removed takes no new file: the save fails
    // and nothing is made where the path leads now.
    ASSERT_EQ(0, mkdir(at("d").c_str(), 0755));
    writeFileBytes(at("d/a.zip"), "old");
    ArchiveFile file;
    ASSERT_EQ(0, file.resolve(at("d/a.zip").c_str()));
    ASSERT_EQ(0, file.lock());
    ASSERT_EQ(0, unlink(at("d/a.zip").c_str()));
    ASSERT_EQ(0, rmdir(at("d").c_str()));
    ASSERT_EQ(0, mkdir(at("d").c_str(), 0755));
    EXPECT_EQ(ENOENT, file.beginReplacement());
    EXPECT_EQ(-1, file.replacementDescriptor());
    file.unlock();
    EXPECT_EQ(0, rmdir(at("d").c_str())) << "a file was made where the path leads now";
}

// What the hook below does to the name, the first time it is called.
void (*atPlace)(const std::string &path) = nullptr;
int placeCalls = 0;
void onFirstPlace(const std::string &path) {
    if (placeCalls++ == 0) {
        atPlace(path);
    }
}

// The name changes once more between the save's last look at it and the
// rename: what the rename would replace is then not what the look saw.
TEST_F(ArchiveFileTest, TheSaveReplacesOnlyTheHeldFileAlsoWhenTheNameChangesAtTheRename) {
    const BeforePlace hook(onFirstPlace);
    struct Case {
        const char *label;
        bool removedBefore;  // nothing at the name when the save looks
        void (*then)(const std::string &path);
        bool saved;
    };
    const Case cases[] = {
        {"another archive renamed over it", false,
         [](const std::string &path) {
             writeFileBytes(path + ".theirs", "theirs");
             ASSERT_EQ(0, rename((path + ".theirs").c_str(), path.c_str()));
         },
         false},
        {"removed", false, [](const std::string &path) { ASSERT_EQ(0, unlink(path.c_str())); },
         true},
        {"a file made where none was", true,
         [](const std::string &path) { writeFileBytes(path, "theirs"); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = at("a.zip");
        writeFileBytes(path, "old");
        ArchiveFile file;
        ASSERT_EQ(0, file.resolve(path.c_str()));
        ASSERT_EQ(0, file.lock());
        if (c.removedBefore) {
            ASSERT_EQ(0, unlink(path.c_str()));
        }
        atPlace = c.then;
        placeCalls = 0;
        const int committed = commitWith(file, "new");
        EXPECT_GE(placeCalls, 1);
        if (c.saved) {
            EXPECT_EQ(0, committed);
            EXPECT_EQ("new", readFileBytes(path));
            EXPECT_EQ(std::set<std::string>({"a.zip"}), namesIn(base));
        } else {
            EXPECT_EQ(EEXIST, committed);
            EXPECT_EQ("theirs", readFileBytes(path));
            ASSERT_NE("", file.keptAs());
            EXPECT_EQ("new", readFileBytes(file.keptAs()));
            EXPECT_EQ(2u, namesIn(base).size());
        }
        file.unlock();
        ASSERT_EQ(0, system(("rm -f '" + base + "'/*").c_str()));
    }
}

// An archive's name may take all 255 bytes that a directory entry allows:
// the new file's name is cut to fit, and the save goes through.
TEST_F(ArchiveFileTest, AnArchiveWhoseNameFillsADirectoryEntrySaves) {
    for (size_t length : {248u, 249u, 255u}) {
        SCOPED_TRACE(length);
        const std::string path = at(std::string(length - 4, 'n') + ".zip");
        writeFileBytes(path, "old");
        ArchiveFile file;
        ASSERT_EQ(0, file.resolve(path.c_str()));
        ASSERT_EQ(0, file.lock());
        ASSERT_EQ(0, commitWith(file, "new"));
        EXPECT_EQ("new", readFileBytes(path));
        EXPECT_EQ(1u, namesIn(base).size());
        file.unlock();
        ASSERT_EQ(0, unlink(path.c_str()));
    }
}

// A save that libzip gives up removes its new file; an archive left without
// entries is removed from the held directory, unless its name holds another
// file by then.
TEST_F(ArchiveFileTest, ADiscardedSaveAndARemovedArchiveTouchOnlyWhatIsHeld) {
    const std::string path = at("a.zip");
    writeFileBytes(path, "old");
    {
        ArchiveFile file;
        ASSERT_EQ(0, file.resolve(path.c_str()));
        ASSERT_EQ(0, file.lock());
        ASSERT_EQ(0, file.beginReplacement());
        EXPECT_EQ(2u, namesIn(base).size());
        file.discardReplacement();
        EXPECT_EQ(-1, file.replacementDescriptor());
        EXPECT_EQ(std::set<std::string>({"a.zip"}), namesIn(base));
        // Left unfinished: the end of the mount discards it the same way.
        ASSERT_EQ(0, file.beginReplacement());
    }
    EXPECT_EQ("old", readFileBytes(path));
    EXPECT_EQ(std::set<std::string>({"a.zip"}), namesIn(base));

    {
        ArchiveFile file;
        ASSERT_EQ(0, file.resolve(path.c_str()));
        ASSERT_EQ(0, file.lock());
        EXPECT_EQ(0, file.removeArchive());
        struct stat st;
        EXPECT_NE(0, lstat(path.c_str(), &st));
        EXPECT_EQ(ENOENT, file.removeArchive());
    }
    writeFileBytes(path, "old");
    {
        ArchiveFile file;
        ASSERT_EQ(0, file.resolve(path.c_str()));
        ASSERT_EQ(0, file.lock());
        writeFileBytes(at("theirs"), "theirs");
        ASSERT_EQ(0, rename(at("theirs").c_str(), path.c_str()));
        EXPECT_EQ(0, file.removeArchive());
    }
    EXPECT_EQ("theirs", readFileBytes(path));
}

// In a sticky directory only the archive's owner, the directory's owner and
// a process that may act as any owner (CAP_FOWNER) may rename a new file
// over the archive: anyone else's mount is refused at once, before any
// change could be made and lost.
TEST_F(ArchiveFileTest, AStickyDirectoryThatWouldRefuseTheSaveRefusesTheMount) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "acting as other users needs root";
    }
    const uid_t user = 12345;
    const uid_t other = 23456;
    struct Case {
        const char *label;
        mode_t dirMode;
        uid_t dirOwner;
        uid_t archiveOwner;  // -1: no archive yet
        uid_t actor;
        bool dropFowner;  // the actor is root without CAP_FOWNER
        bool refused;
    };
    const uid_t none = static_cast<uid_t>(-1);
    const Case cases[] = {
        {"another user's archive", 01777, 0, other, user, false, true},
        {"own archive", 01777, 0, user, user, false, false},
        {"own directory", 01777, user, other, user, false, false},
        {"no archive yet", 01777, 0, none, user, false, false},
        {"not sticky", 0777, 0, other, user, false, false},
        {"root", 01777, other, user, 0, false, false},
        {"root without CAP_FOWNER", 01777, other, user, 0, true, true},
    };
    ASSERT_EQ(0, chmod(base.c_str(), 0755));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dir = at("shared");
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        ASSERT_EQ(0, chown(dir.c_str(), c.dirOwner, c.dirOwner));
        ASSERT_EQ(0, chmod(dir.c_str(), c.dirMode));
        const std::string path = dir + "/a.zip";
        if (c.archiveOwner != none) {
            writeFileBytes(path, "old");
            ASSERT_EQ(0, chown(path.c_str(), c.archiveOwner, c.archiveOwner));
            ASSERT_EQ(0, chmod(path.c_str(), 0666));
        }
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // 2: could not act as the case says; 0 or 1: refused or not.
            if (c.actor != 0 && (setresgid(c.actor, c.actor, c.actor) != 0 ||
                                 setresuid(c.actor, c.actor, c.actor) != 0)) {
                _exit(2);
            }
            if (c.dropFowner) {
                struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
                struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
                if (syscall(SYS_capget, &header, data) != 0) {
                    _exit(2);
                }
                data[CAP_TO_INDEX(CAP_FOWNER)].effective &= ~CAP_TO_MASK(CAP_FOWNER);
                if (syscall(SYS_capset, &header, data) != 0) {
                    _exit(2);
                }
            }
            ArchiveFile file;
            if (file.resolve(path.c_str()) != 0 || file.checkDirectory() != 0) {
                _exit(2);
            }
            const char *why = file.renameBlocker();
            if (why != nullptr &&
                strcmp(why, "its directory is sticky and the archive belongs to another user") !=
                    0) {
                _exit(2);
            }
            _exit(why != nullptr ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(c.refused ? 1 : 0, WEXITSTATUS(status));
        ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
    }
}

// Whether anything opened the file at path since the watch began; the
// watch is an inotify descriptor watching it for IN_OPEN, which an O_PATH
// descriptor does not report and any real open does.
int watchOpens(const std::string &path) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_DONT_FOLLOW), 0) << path;
    return watch;
}
bool opened(int watch) {
    char events[4096];
    const bool any = read(watch, events, sizeof(events)) > 0;
    close(watch);
    return any;
}

// Nothing but a regular file is opened as the archive: a device node, a
// FIFO, a directory or a socket at the archive's path, behind a link or
// not, is looked at and refused with what libzip (EOPNOTSUPP) or open
// (ENXIO for a socket) says of it, and never opened: a device's driver
// runs no open (a watchdog would arm, a tape rewind).
TEST_F(ArchiveFileTest, NothingButARegularFileIsOpened) {
    struct Kind {
        const char *name;
        int error;
    };
    std::vector<Kind> kinds = {{"fifo", EOPNOTSUPP}, {"dir", EOPNOTSUPP}, {"socket", ENXIO}};
    ASSERT_EQ(0, mkfifo(at("fifo").c_str(), 0600));
    ASSERT_EQ(0, mkdir(at("dir").c_str(), 0700));
    {
        const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        const std::string path = at("socket");
        ASSERT_LT(path.size(), sizeof(addr.sun_path));
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(0, bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)));
        close(sock);
    }
    // The null device's numbers: harmless to open, were it opened.
    const bool device = mknod(at("device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (device) {
        kinds.push_back({"device", EOPNOTSUPP});
    }
    for (const Kind &k : kinds) {
        link(k.name, std::string("link-") + k.name);
        for (const std::string &given : {std::string(k.name), std::string("link-") + k.name}) {
            SCOPED_TRACE(given);
            int watch = watchOpens(at(k.name));
            ArchiveFile reading;
            EXPECT_EQ(k.error, reading.openForReading(at(given).c_str()));
            EXPECT_EQ(-1, reading.descriptor());
            EXPECT_FALSE(opened(watch)) << "opened for reading";

            watch = watchOpens(at(k.name));
            ArchiveFile writing;
            ASSERT_EQ(0, writing.resolve(at(given).c_str()));
            EXPECT_EQ(nullptr, writing.renameBlocker());
            EXPECT_EQ(k.error, writing.lock());
            EXPECT_EQ(-1, writing.descriptor());
            EXPECT_FALSE(opened(watch)) << "opened for writing";
        }
    }
    // A regular file behind a link is what is opened.
    writeFileBytes(at("a.zip"), "PK");
    link("a.zip", "link-a.zip");
    ArchiveFile reading;
    ASSERT_EQ(0, reading.openForReading(at("link-a.zip").c_str()));
    char got[3] = {};
    EXPECT_EQ(2, pread(reading.descriptor(), got, sizeof(got), 0));
    EXPECT_STREQ("PK", got);
    if (!device) {
        GTEST_SKIP() << "making a device node needs root";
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

// What keeps a read-write mount from harming files: a second read-write
// mount of a path that holds no archive yet is refused while the first
// runs, and the first leaves no file when it got no entry; an archive that
// could not be replaced at unmount (immutable, in an append-only directory,
// another user's in a sticky directory) is refused at mount and left as it
// was; and the new archive has its old owner before it takes the path, so
// a link to some other file that another user puts at the archive's path
// right after it was written changes nothing.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveEntries.h"

namespace {

std::string errorText() { return strerror(errno); }

// Entries enough that libzip takes a while to free them after its rename
// (some milliseconds), long after a watch has seen the rename.
constexpr int ENTRIES_FOR_TIME = 20000;

class ArchiveGuardTest : public MountTest {};

// Two read-write mounts of one path without an archive would each write
// their own, the later replacing the earlier: the first makes the file and
// locks it, so the second is refused as for an existing archive.
TEST_F(ArchiveGuardTest, ASecondReadWriteMountOfANewArchiveIsRefused) {
    const std::string second = dir.file("mnt2");
    ASSERT_EQ(0, mkdir(second.c_str(), 0755)) << errorText();
    ASSERT_EQ(0, mkdir(dir.file("d").c_str(), 0755)) << errorText();
    const std::string given = "d/new.zip";
    for (bool entries : {false, true}) {
        SCOPED_TRACE(entries ? "with entries" : "without entries");
        ASSERT_TRUE(mount.start(given, {}));
        const ProcessResult r = runRefused({given}, second, dir.path());
        EXPECT_EQ(1, r.exitStatus);
        EXPECT_EQ(openFailure(given, "locked by another process"), r.err);
        EXPECT_EQ("", r.out);
        if (entries) {
            writeFileBytes(mount.path("f"), "first");
            ASSERT_EQ(0, mkdir(mount.path("e").c_str(), 0755));
        }
        ASSERT_TRUE(mount.unmount());
        EXPECT_EQ("", mount.hostErrors());
        if (entries) {
            std::string got;
            EXPECT_TRUE(readEntry(dir.file(given), "f", got));
            EXPECT_EQ("first", got);
            EXPECT_TRUE(readEntry(dir.file(given), "e/", got));
            EXPECT_EQ(std::set<std::string>{"new.zip"}, namesIn(dir.file("d")));
        } else {
            // Nothing left behind, neither an archive nor an empty file.
            EXPECT_EQ(std::set<std::string>{}, namesIn(dir.file("d")));
        }
    }
}

// Any process that may read the archive may lock it; a read-write mount
// then cannot take its own lock, and says that another process holds one.
// Once the lock goes, the mount starts.
TEST_F(ArchiveGuardTest, AnArchiveThatAnotherProcessLocksIsRefusedForWriting) {
    const std::string given = "a.zip";
    writeTwoFileArchive(dir.file(given));
    const int held = open(dir.file(given).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, held) << errorText();
    ASSERT_EQ(0, flock(held, LOCK_SH)) << errorText();
    const ProcessResult r = runRefused({given}, mount.mountPoint(), dir.path());
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ(openFailure(given, "locked by another process"), r.err);
    ASSERT_EQ(0, close(held));
    ASSERT_TRUE(mount.start(given, {}));
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());
}

// Sets an inode flag with chattr and clears it when the object goes, also
// when the test failed, so that the test's directory can be removed.
class InodeFlag {
public:
    InodeFlag(const std::string &path, char flag) : path_(path), flag_(flag) {
        const ProcessResult r = runProgram("chattr", {std::string("+") + flag_, path_}, "/");
        set_ = r.exitStatus == 0;
        reason_ = r.exitStatus == 127 ? "chattr is not installed"
                                      : std::string("chattr +") + flag_ + ": " + r.err;
    }
    ~InodeFlag() {
        if (set_) {
            runProgram("chattr", {std::string("-") + flag_, path_}, "/");
        }
    }
    InodeFlag(const InodeFlag &) = delete;
    InodeFlag &operator=(const InodeFlag &) = delete;

    bool set() const { return set_; }
    const std::string &reason() const { return reason_; }

private:
    std::string path_;
    char flag_;
    bool set_ = false;
    std::string reason_;
};

// libzip renames its new file over the archive at unmount, which an
// immutable archive or an append-only directory forbids: every change
// would be lost. Refused at mount instead; reading is not refused.
TEST_F(ArchiveGuardTest, AnArchiveThatCouldNotBeReplacedIsRefusedForWriting) {
    struct Case {
        const char *label;
        bool onDirectory;  // the flag goes on the directory, else the archive
        char flag;
        bool existing;  // an archive is there before the mount
        const char *reason;
    };
    const Case cases[] = {
        {"immutable archive", false, 'i', true, "the archive is immutable"},
        {"append-only archive", false, 'a', true, "the archive is append-only"},
        {"append-only directory", true, 'a', true, "its directory is append-only"},
        {"new archive in an append-only directory", true, 'a', false,
         "its directory is append-only"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string sub = "case" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(dir.file(sub).c_str(), 0755)) << errorText();
        const std::string given = sub + "/a.zip";
        const std::string archive = dir.file(given);
        if (c.existing) {
            writeTwoFileArchive(archive);
        }
        const std::string bytes = c.existing ? readFileBytes(archive) : "";
        const std::set<std::string> names = namesIn(dir.file(sub));

        const InodeFlag flag(c.onDirectory ? dir.file(sub) : archive, c.flag);
        if (!flag.set()) {
            if (geteuid() != 0 || !programInPath("chattr")) {
                ORVANE_REQUIREMENT_MISSING(flag.reason());
            }
            GTEST_SKIP() << "the file system does not keep the flag: " << flag.reason();
        }
        const ProcessResult r = runRefused({given}, mount.mountPoint(), dir.path());
        EXPECT_EQ(1, r.exitStatus);
        EXPECT_EQ(openFailure(given, c.reason), r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(names, namesIn(dir.file(sub))) << "a file was made or left behind";
        if (c.existing) {
            EXPECT_TRUE(bytes == readFileBytes(archive)) << "the archive changed";
            ASSERT_TRUE(mount.start(given, {"-r"}));
            EXPECT_EQ("untouched", readFileBytes(mount.path("g")));
            EXPECT_TRUE(mount.unmount());
            EXPECT_EQ("", mount.hostErrors());
        }
    }
}

// Swaps a prepared file into the archive's path (and the file found there
// out, to the prepared name) as soon as a file is renamed to that path, as
// libzip does with the new archive at unmount. Watches from a thread of its
// own until it swapped once or the object goes.
class SwapAtRename {
public:
    SwapAtRename(const std::string &dir, const std::string &name, const std::string &prepared)
        : dir_(dir), name_(name), prepared_(prepared) {
        inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify_ < 0 || pipe2(stop_, O_CLOEXEC) != 0 ||
            inotify_add_watch(inotify_, dir_.c_str(), IN_MOVED_TO) < 0) {
            error_ = errorText();
            return;
        }
        thread_ = std::thread([this] { watch(); });
    }
    ~SwapAtRename() {
        if (thread_.joinable()) {
            const char c = 0;
            if (write(stop_[1], &c, 1) != 1) {
                ADD_FAILURE() << "cannot stop the watch: " << errorText();
            }
            thread_.join();
        }
        for (int fd : {inotify_, stop_[0], stop_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    SwapAtRename(const SwapAtRename &) = delete;
    SwapAtRename &operator=(const SwapAtRename &) = delete;

    // "" when the watch runs.
    const std::string &error() const { return error_; }
    bool swapped() const { return swapped_; }
    // The errno value of a failed swap, else 0. Read once the host exited.
    int swapError() const { return swapError_; }

private:
    void watch() {
        alignas(struct inotify_event) char buf[4096];
        for (;;) {
            struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
            const ssize_t n = read(inotify_, buf, sizeof(buf));
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(buf + at);
                if (event->len > 0 && name_ == event->name) {
                    // Both names stay: the link goes to the archive's path,
                    // and the file just written to the prepared name.
                    if (renameat2(AT_FDCWD, (dir_ + "/" + prepared_).c_str(), AT_FDCWD,
                                  (dir_ + "/" + name_).c_str(), RENAME_EXCHANGE) != 0) {
                        swapError_ = errno;
                    }
                    swapped_ = swapError_ == 0;
                    return;
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }

    std::string dir_;
    std::string name_;
    std::string prepared_;
    int inotify_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> swapped_{false};
    std::atomic<int> swapError_{0};
    std::string error_;
};

// Root mounts an archive that another user owns, in that user's directory.
// Right after the save renamed the new archive into place, that user swaps
// a link to a file of root's in at the archive's path: the new archive has
// had its owner since before the rename, so nothing is done to whatever
// the path names afterwards, and nothing needs saying.
TEST_F(ArchiveGuardTest, TheNewArchiveHasItsOwnerBeforeItTakesThePath) {
    if (geteuid() != 0) {
        ORVANE_REQUIREMENT_MISSING("mounting another user's archive as root needs root");
    }
    const uid_t uid = nobody().uid;
    const gid_t gid = nobody().gid;
    const std::string home = dir.file("home");
    ASSERT_EQ(0, mkdir(home.c_str(), 0755)) << errorText();
    ASSERT_EQ(0, chown(home.c_str(), uid, gid)) << errorText();
    const std::string victim = dir.file("victim");
    const std::string given = "home/a.zip";
    const std::string archive = dir.file(given);

    writeFileBytes(victim, "root's");
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    {
        // Enough entries that freeing them after the rename leaves the swap
        // time to land while the host still runs.
        ArchiveBuilder b;
        b.file("f", "old").unixMode(0100644);
        for (int i = 0; i < ENTRIES_FOR_TIME; ++i) {
            b.file("many/" + std::to_string(i), "").unixMode(0100644);
        }
        b.write(archive);
    }
    ASSERT_EQ(0, chown(archive.c_str(), uid, gid)) << errorText();
    ASSERT_EQ(0, chmod(archive.c_str(), 0644)) << errorText();
    ASSERT_EQ(0, symlink(victim.c_str(), (home + "/swap").c_str())) << errorText();

    ASSERT_TRUE(mount.start(given, {}));
    writeFileBytes(mount.path("f"), "changed");
    {
        const SwapAtRename swap(home, "a.zip", "swap");
        ASSERT_EQ("", swap.error());
        ASSERT_TRUE(mount.unmount(0));
        if (swap.swapError() == EINVAL || swap.swapError() == EOPNOTSUPP) {
            GTEST_SKIP() << "the file system cannot exchange two names: "
                         << strerror(swap.swapError());
        }
        ASSERT_TRUE(swap.swapped())
            << "no rename seen at the archive's path: " << strerror(swap.swapError());
    }
    EXPECT_EQ("", mount.hostErrors());
    // The file that the save wrote, now under the prepared name, with the
    // old archive's owner, group and mode.
    struct stat written;
    ASSERT_EQ(0, lstat((home + "/swap").c_str(), &written));
    ASSERT_TRUE(S_ISREG(written.st_mode));
    EXPECT_EQ(uid, written.st_uid);
    EXPECT_EQ(gid, written.st_gid);
    EXPECT_EQ(0644u, written.st_mode & 07777);
    std::string got;
    EXPECT_TRUE(readEntry(home + "/swap", "f", got));
    EXPECT_EQ("changed", got);

    struct stat st;
    ASSERT_EQ(0, stat(victim.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("root's", readFileBytes(victim));
}

// In a sticky directory (/tmp, a shared upload folder) only the archive's
// owner, the directory's owner and a process with CAP_FOWNER may rename a
// new file over the archive. Anyone else may write the archive, but every
// change would be lost at the save: the mount is refused at once, and the
// archive left as it was. Root without CAP_FOWNER stands in for such a
// user here.
TEST_F(ArchiveGuardTest, AnArchiveInAStickyDirectoryThatTheSaveCouldNotReplaceIsRefused) {
    if (geteuid() != 0) {
        ORVANE_REQUIREMENT_MISSING("acting without CAP_FOWNER needs root");
    }
    if (!programInPath("setpriv")) {
        ORVANE_REQUIREMENT_MISSING("setpriv is not installed");
    }
    const std::string shared = dir.file("shared");
    ASSERT_EQ(0, mkdir(shared.c_str(), 0755)) << errorText();
    ASSERT_EQ(0, chown(shared.c_str(), 12345, 12345)) << errorText();
    ASSERT_EQ(0, chmod(shared.c_str(), 01777)) << errorText();
    const std::string archive = shared + "/a.zip";
    writeTwoFileArchive(archive);
    ASSERT_EQ(0, chown(archive.c_str(), 23456, 23456)) << errorText();
    ASSERT_EQ(0, chmod(archive.c_str(), 0666)) << errorText();
    const std::string bytes = readFileBytes(archive);

    const std::vector<std::string> withoutFowner{"--inh-caps=-fowner", "--bounding-set=-fowner"};
    std::vector<std::string> args = withoutFowner;
    for (const char *arg : {hostProgram(), "shared/a.zip", "mnt"}) {
        args.push_back(arg);
    }
    const ProcessResult r = runProgram("setpriv", args, dir.path());
    if (findMount(mount.mountPoint())) {
        ADD_FAILURE() << "mounted";
        detachMount(mount.mountPoint(), dir.path());
    }
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ(openFailure("shared/a.zip",
                          "its directory is sticky and the archive belongs to another user"),
              r.err);
    EXPECT_TRUE(bytes == readFileBytes(archive)) << "the archive changed";
    EXPECT_EQ(std::set<std::string>{"a.zip"}, namesIn(shared));

    // Reading is not refused; nor is writing by a process that may replace
    // the archive: root with CAP_FOWNER.
    ASSERT_TRUE(mount.start("shared/a.zip", {"-r"}));
    EXPECT_EQ("untouched", readFileBytes(mount.path("g")));
    ASSERT_TRUE(mount.unmount());
    ASSERT_TRUE(mount.start("shared/a.zip", {}));
    writeFileBytes(mount.path("f"), "changed");
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());
    std::string got;
    EXPECT_TRUE(readEntry(archive, "f", got));
    EXPECT_EQ("changed", got);
    struct stat st;
    ASSERT_EQ(0, lstat(archive.c_str(), &st));
    EXPECT_EQ(23456u, st.st_uid);
}

}  // namespace

// An archive that cannot be written when the mount ends: the disk is full,
// the archive's directory cannot be changed, or another program has put
// another archive at its name meanwhile (as `zip -u` or an editor does,
// renaming a new file over it). The host must say so in one line naming
// the archive, keep the file at its name as it is, and exit with status 1,
// so that whoever ran it learns that the changes did not reach it; in the
// background, where it has no standard error, the line goes to syslog, even
// when the library's own line could not be captured.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/hostRun.h"
#include "tests/e2e/mountFixture.h"
#include "tests/e2e/smallTmpfs.h"
#include "tests/e2e/syslogReceiver.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveEntries.h"

namespace {

std::string errorText() { return strerror(errno); }

// Sets the immutable attribute on a directory; clears it again when the
// object goes, so that the test's directory can be removed.
class ImmutableDirectory {
public:
    explicit ImmutableDirectory(const std::string &dir) : dir_(dir) {
        const ProcessResult r = runProgram("chattr", {"+i", dir_}, dir_);
        set_ = r.exitStatus == 0;
        reason_ = r.exitStatus == 127 ? "chattr is not installed" : "chattr +i: " + r.err;
    }
    ~ImmutableDirectory() {
        if (set_) {
            runProgram("chattr", {"-i", dir_}, dir_);
        }
    }
    ImmutableDirectory(const ImmutableDirectory &) = delete;
    ImmutableDirectory &operator=(const ImmutableDirectory &) = delete;

    bool set() const { return set_; }
    const std::string &reason() const { return reason_; }

private:
    std::string dir_;
    bool set_ = false;
    std::string reason_;
};

// Writes into path until the file system is full.
void fillUp(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_LE(0, fd) << errorText();
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(ENOSPC, errno);
    close(fd);
}

// While it lives, SIGXFSZ is ignored, and so in every program started
// meanwhile: a write past such a program's file size limit then fails with
// EFBIG instead of ending it.
class IgnoredFileSizeSignal {
public:
    IgnoredFileSizeSignal() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &old_);
    }
    ~IgnoredFileSizeSignal() { sigaction(SIGXFSZ, &old_, nullptr); }
    IgnoredFileSizeSignal(const IgnoredFileSizeSignal &) = delete;
    IgnoredFileSizeSignal &operator=(const IgnoredFileSizeSignal &) = delete;

private:
    struct sigaction old_ {};
};

// What keeps the archive from being written at unmount. Each is set up
// after the mount started, since a mount whose archive could not be written
// at all is refused. A file size limit of 0 fails every write of the host
// to a file, the archive's new file as much as the file in memory that
// captures its standard error. Another archive renamed over the mounted
// one is not replaced: the mount's archive is kept beside it.
enum class Fault { None, FullDisk, ImmutableDirectory, FileSizeLimit, NameTaken };

const char *faultName(Fault f) {
    switch (f) {
    case Fault::None:
        return "none";
    case Fault::FullDisk:
        return "full disk";
    case Fault::ImmutableDirectory:
        return "immutable directory";
    case Fault::FileSizeLimit:
        return "file size limit";
    case Fault::NameTaken:
        return "name taken";
    }
    return "?";
}

// How one mount ended.
struct Ending {
    int exitStatus = -1;
    std::string errors;  // standard error
    pid_t pid = -1;      // of the process that served the mount
};

class FailedSaveTest : public MountTest {
protected:
    // Mounts an archive in its own directory (on a small tmpfs for a full
    // disk), changes it through the mount, brings the fault about and
    // unmounts. Sets skipReason when the fault cannot be had here.
    void runSession(Fault fault, bool background, Ending &ending) {
        const std::string archiveDir = dir.file(std::string("archive-") + faultName(fault));
        if (fault == Fault::FullDisk) {
            tmpfs.reset(new SmallTmpfs(archiveDir, 256 * 1024));
            if (!tmpfs->mounted()) {
                skipReason = tmpfs->error();
                missingRequirement = geteuid() != 0;
                return;
            }
        } else {
            ASSERT_EQ(0, mkdir(archiveDir.c_str(), 0755)) << errorText();
        }
        archive = archiveDir + "/a.zip";
        ArchiveBuilder b;
        b.file("f", "old contents").unixMode(0100644);
        b.file("g", "other").unixMode(0100644);
        b.write(archive);
        before = readFileBytes(archive);
        if (fault == Fault::FullDisk) {
            fillUp(archiveDir + "/filler");
        }

        HostRun host(dir.path(), dir.file("mnt"));
        std::unique_ptr<IgnoredFileSizeSignal> ignored;
        if (fault == Fault::FileSizeLimit) {
            ignored.reset(new IgnoredFileSizeSignal);
        }
        ASSERT_TRUE(host.start(archive, {}, background));
        ending.pid = host.pid();
        writeFileBytes(mount.path("f"), pseudoRandomBytes(512 * 1024, 1));
        writeFileBytes(mount.path("new"), pseudoRandomBytes(200 * 1024, 2));
        if (fault == Fault::FileSizeLimit) {
            struct rlimit limit;
            ASSERT_EQ(0, prlimit(ending.pid, RLIMIT_FSIZE, nullptr, &limit)) << errorText();
            limit.rlim_cur = 0;
            ASSERT_EQ(0, prlimit(ending.pid, RLIMIT_FSIZE, &limit, nullptr)) << errorText();
        }
        if (fault == Fault::NameTaken) {
            ArchiveBuilder().file("f", "theirs").unixMode(0100644).write(archiveDir + "/zi123");
            ASSERT_EQ(0, rename((archiveDir + "/zi123").c_str(), archive.c_str())) << errorText();
            // What must stay at the name.
            before = readFileBytes(archive);
        }
        std::unique_ptr<ImmutableDirectory> immutable;
        if (fault == Fault::ImmutableDirectory) {
            immutable.reset(new ImmutableDirectory(archiveDir));
            if (!immutable->set()) {
                skipReason = immutable->reason();
                // Not every file system keeps the attribute; without root
                // or chattr no file system would.
                missingRequirement = geteuid() != 0 || !programInPath("chattr");
                return;
            }
        }
        ASSERT_TRUE(host.unmount(ending.exitStatus));
        ending.errors = host.errors();
        if (fault == Fault::FullDisk || fault == Fault::FileSizeLimit) {
            // libzip removed its half-written temporary file.
            std::vector<std::string> names = listDirectory(archiveDir);
            std::sort(names.begin(), names.end());
            std::vector<std::string> expected{".", "..", "a.zip"};
            if (fault == Fault::FullDisk) {
                expected.push_back("filler");
            }
            EXPECT_EQ(expected, names);
        }
    }

    // The line the library prints for an archive it could not write.
    std::string failureStart() const {
        return std::string(hostProgram()) + ": cannot save ZIP archive " + archive + ": ";
    }
    void expectOldArchive() {
        EXPECT_TRUE(before == readFileBytes(archive)) << "the archive changed";
    }
    // For a taken name: the line names where the mount's archive is kept,
    // beside the other, and it holds the changes.
    void expectKept(const std::string &line) {
        const std::string start = failureStart() +
                                  "another file has taken its name; the archive of this mount "
                                  "is kept as " +
                                  archive + ".";
        ASSERT_EQ(0u, line.find(start)) << line;
        const std::string kept = line.substr(line.find("kept as ") + 8);
        EXPECT_EQ(archive.size() + 7, kept.size()) << kept;
        std::string got;
        EXPECT_TRUE(readEntry(kept, "new", got)) << kept;
        EXPECT_TRUE(got == pseudoRandomBytes(200 * 1024, 2));
    }

    std::unique_ptr<SmallTmpfs> tmpfs;
    std::string skipReason;
    // Whether what skipReason names is something a machine meant for these
    // tests has (root, chattr), rather than something it may lack.
    bool missingRequirement = false;
    std::string archive;
    std::string before;
};

TEST_F(FailedSaveTest, TheHostSaysSoOnStandardErrorAndExitsWithOne) {
    for (Fault fault : {Fault::FullDisk, Fault::ImmutableDirectory, Fault::NameTaken}) {
        SCOPED_TRACE(faultName(fault));
        Ending ending;
        runSession(fault, false, ending);
        if (HasFatalFailure()) {
            return;
        }
        if (!skipReason.empty()) {
            if (missingRequirement) {
                ORVANE_REQUIREMENT_MISSING(skipReason);
            }
            GTEST_SKIP() << skipReason;
        }
        EXPECT_EQ(1, ending.exitStatus) << ending.errors;
        EXPECT_EQ(1u, lineCount(ending.errors)) << ending.errors;
        EXPECT_EQ(0u, ending.errors.find(failureStart())) << ending.errors;
        EXPECT_GT(ending.errors.size(), failureStart().size() + 1)
            << "no reason given: " << ending.errors;
        expectOldArchive();
        if (fault == Fault::NameTaken) {
            expectKept(ending.errors.substr(0, ending.errors.size() - 1));
        }
        tmpfs.reset();
    }
}

// A socket file at path that no one is bound to, as a receiver killed
// midway leaves it; made only where path is free, and removed again when
// the object goes unless something else took its place.
class StaleSocket {
public:
    explicit StaleSocket(const char *path) : path_(path) {
        struct stat st;
        const int fd = lstat(path, &st) == 0 ? -1 : socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
        made_ = bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) == 0 &&
                lstat(path, &madeStat_) == 0;
        close(fd);
    }
    ~StaleSocket() {
        struct stat st;
        if (made_ && lstat(path_, &st) == 0 && st.st_dev == madeStat_.st_dev &&
            st.st_ino == madeStat_.st_ino) {
            unlink(path_);
        }
    }
    StaleSocket(const StaleSocket &) = delete;
    StaleSocket &operator=(const StaleSocket &) = delete;

    bool made() const { return made_; }

private:
    const char *path_;
    bool made_ = false;
    struct stat madeStat_ {};
};

// In the background the host has no standard error; the line must reach
// syslog, with error priority, and the exit status must still tell. When
// the library's own line cannot be captured (the file size limit), the
// host's own line says that the archive was not saved. A save that works
// logs nothing and exits 0. A socket file that an earlier run left at
// /dev/log does not keep the test from receiving.
TEST_F(FailedSaveTest, InTheBackgroundTheLineReachesSyslog) {
    // Removed again by the receiver, which takes its place.
    const StaleSocket stale(SYSLOG_SOCKET);
    SyslogReceiver log;
    if (!log.listening()) {
        // A syslog daemon of the machine's own listens at /dev/log.
        if (log.foreign()) {
            GTEST_SKIP() << "no syslog receiver: " << log.error();
        }
        ORVANE_REQUIREMENT_MISSING("no syslog receiver (it needs root): " + log.error());
    }
    // A receiver that listens is told from a stale file, and left alone.
    {
        const SyslogReceiver second;
        EXPECT_FALSE(second.listening());
        EXPECT_TRUE(second.foreign()) << second.error();
    }
    for (Fault fault : {Fault::None, Fault::FileSizeLimit, Fault::FullDisk,
                        Fault::ImmutableDirectory, Fault::NameTaken}) {
        SCOPED_TRACE(faultName(fault));
        Ending ending;
        runSession(fault, true, ending);
        if (HasFatalFailure()) {
            return;
        }
        if (!skipReason.empty()) {
            if (missingRequirement) {
                ORVANE_REQUIREMENT_MISSING(skipReason);
            }
            GTEST_SKIP() << skipReason;
        }
        // Nothing was printed before the host left the foreground.
        EXPECT_EQ("", ending.errors);
        std::vector<std::string> lines;
        for (const std::string &m : log.take()) {
            if (m.find("[" + std::to_string(ending.pid) + "]: ") == std::string::npos) {
                continue;
            }
            lines.push_back(syslogText(m));
            // "<priority>...": facility * 8 + severity.
            EXPECT_EQ('<', m[0]) << m;
            EXPECT_EQ(LOG_ERR, std::atoi(m.c_str() + 1) & 7) << m;
        }
        if (fault == Fault::None) {
            EXPECT_EQ(0, ending.exitStatus);
            EXPECT_TRUE(lines.empty()) << lines.front();
            EXPECT_FALSE(before == readFileBytes(archive)) << "the changes were not saved";
        } else if (fault == Fault::FileSizeLimit) {
            EXPECT_EQ(1, ending.exitStatus);
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(std::string(hostProgram()) + ": cannot save ZIP archive " + archive,
                      lines[0]);
            expectOldArchive();
        } else {
            EXPECT_EQ(1, ending.exitStatus);
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(0u, lines[0].find(failureStart())) << lines[0];
            EXPECT_GT(lines[0].size(), failureStart().size() + 1) << "no reason given";
            EXPECT_EQ(std::string::npos, lines[0].find('\n')) << lines[0];
            expectOldArchive();
            if (fault == Fault::NameTaken) {
                expectKept(lines[0]);
            }
        }
        tmpfs.reset();
    }
}

}  // namespace

// An archive that cannot be written when the mount ends: the disk is full,
// or the archive's directory cannot be changed. The host must say so in one
// line naming the archive, keep the old archive file as it was, and exit
// with status 1, so that whoever ran it learns that the changes were lost;
// in the background, where it has no standard error, the line goes to
// syslog.
#include <fcntl.h>
#include <sys/stat.h>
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

// What keeps the archive from being written at unmount. Each is set up
// after the mount started, since a mount whose archive could not be written
// at all is refused.
enum class Fault { None, FullDisk, ImmutableDirectory };

const char *faultName(Fault f) {
    switch (f) {
    case Fault::None:
        return "none";
    case Fault::FullDisk:
        return "full disk";
    case Fault::ImmutableDirectory:
        return "immutable directory";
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
        ASSERT_TRUE(host.start(archive, {}, background));
        ending.pid = host.pid();
        writeFileBytes(mount.path("f"), pseudoRandomBytes(512 * 1024, 1));
        writeFileBytes(mount.path("new"), pseudoRandomBytes(200 * 1024, 2));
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
        if (fault == Fault::FullDisk) {
            // libzip removed its half-written temporary file.
            std::vector<std::string> names = listDirectory(archiveDir);
            std::sort(names.begin(), names.end());
            EXPECT_EQ((std::vector<std::string>{".", "..", "a.zip", "filler"}), names);
        }
    }

    // The line the library prints for an archive it could not write.
    std::string failureStart() const {
        return std::string(hostProgram()) + ": cannot save ZIP archive " + archive + ": ";
    }
    void expectOldArchive() {
        EXPECT_TRUE(before == readFileBytes(archive)) << "the archive changed";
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
    for (Fault fault : {Fault::FullDisk, Fault::ImmutableDirectory}) {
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
        tmpfs.reset();
    }
}

// In the background the host has no standard error; the line must reach
// syslog, with error priority, and the exit status must still tell. A save
// that works logs nothing and exits 0.
TEST_F(FailedSaveTest, InTheBackgroundTheLineReachesSyslog) {
    SyslogReceiver log;
    if (!log.listening()) {
        if (geteuid() != 0) {
            ORVANE_REQUIREMENT_MISSING("a syslog receiver at /dev/log needs root");
        }
        // A syslog daemon of the machine's own has /dev/log.
        GTEST_SKIP() << "no syslog receiver: " << log.error();
    }
    for (Fault fault : {Fault::None, Fault::FullDisk, Fault::ImmutableDirectory}) {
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
        } else {
            EXPECT_EQ(1, ending.exitStatus);
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(0u, lines[0].find(failureStart())) << lines[0];
            EXPECT_GT(lines[0].size(), failureStart().size() + 1) << "no reason given";
            EXPECT_EQ(std::string::npos, lines[0].find('\n')) << lines[0];
            expectOldArchive();
        }
        tmpfs.reset();
    }
}

}  // namespace

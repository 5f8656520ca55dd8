// An archive that cannot be written when the mount ends: the disk is full,
// or the archive's directory cannot be changed. The host must say so in one
// line naming the archive, keep the old archive file as it was, and exit
// without crashing.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"

namespace {

std::string errorText() { return strerror(errno); }

// A small tmpfs mounted for one test; detached when the object goes, also
// while a file in it is still open.
class SmallTmpfs {
public:
    SmallTmpfs(const std::string &dir, size_t bytes) : dir_(dir) {
        if (mkdir(dir.c_str(), 0755) != 0) {
            reason_ = "mkdir: " + errorText();
            return;
        }
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            reason_ = "cannot mount a tmpfs: " + errorText();
            return;
        }
        mounted_ = true;
    }
    ~SmallTmpfs() {
        if (mounted_) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &reason() const { return reason_; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string reason_;
};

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

class FailedSaveTest : public MountTest {
protected:
    // An archive in dir; changes made through the mount, which holds them
    // in memory only.
    void makeArchive(const std::string &archiveDir) {
        archive = archiveDir + "/a.zip";
        ArchiveBuilder b;
        b.file("f", "old contents").unixMode(0100644);
        b.file("g", "other").unixMode(0100644);
        b.write(archive);
        before = readFileBytes(archive);
    }
    void changeThroughTheMount() {
        ASSERT_TRUE(mount.start(archive, {}));
        writeFileBytes(mount.path("f"), pseudoRandomBytes(512 * 1024, 1));
        writeFileBytes(mount.path("new"), pseudoRandomBytes(200 * 1024, 2));
    }
    // One line on standard error, the old archive as it was.
    void expectOldArchiveAndOneLine() {
        const std::string err = mount.hostErrors();
        EXPECT_EQ(1u, lineCount(err)) << err;
        const std::string start =
            std::string(hostProgram()) + ": cannot save ZIP archive " + archive + ": ";
        EXPECT_EQ(0u, err.find(start)) << err;
        EXPECT_GT(err.size(), start.size() + 1) << "no reason given: " << err;
        EXPECT_TRUE(before == readFileBytes(archive)) << "the archive changed";
    }

    std::string archive;
    std::string before;
};

TEST_F(FailedSaveTest, AFullDiskKeepsTheOldArchive) {
    const std::string full = dir.file("full");
    SmallTmpfs fs(full, 256 * 1024);
    if (!fs.mounted()) {
        if (geteuid() != 0) {
            ORVANE_REQUIREMENT_MISSING("mounting a tmpfs needs root");
        }
        GTEST_SKIP() << fs.reason();
    }
    makeArchive(full);
    fillUp(full + "/filler");
    changeThroughTheMount();
    // The host still exits normally: the unmount itself succeeded.
    ASSERT_TRUE(mount.unmount());
    expectOldArchiveAndOneLine();
    // libzip removed its half-written temporary file.
    std::vector<std::string> names = listDirectory(full);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{".", "..", "a.zip", "filler"}), names);
}

TEST_F(FailedSaveTest, AnUnchangeableDirectoryKeepsTheOldArchive) {
    const std::string locked = dir.file("locked");
    ASSERT_EQ(0, mkdir(locked.c_str(), 0755)) << errorText();
    makeArchive(locked);
    changeThroughTheMount();
    const ImmutableDirectory immutable(locked);
    if (!immutable.set()) {
        if (!programInPath("chattr")) {
            ORVANE_REQUIREMENT_MISSING("chattr is not installed");
        }
        if (geteuid() != 0) {
            ORVANE_REQUIREMENT_MISSING("chattr +i needs root");
        }
        // Not every file system keeps the immutable attribute.
        GTEST_SKIP() << immutable.reason();
    }
    ASSERT_TRUE(mount.unmount());
    expectOldArchiveAndOneLine();
}

}  // namespace

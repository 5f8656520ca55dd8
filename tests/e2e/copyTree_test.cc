// Tools that copy a tree with its metadata (cp -a, rsync -a) into a mount
// of a new archive; after the unmount a read-only mount of the archive
// shows the source tree exactly: names, contents, modes with the special
// bits, owners beyond 16 bits, times before 1980 and after 2038, symbolic
// links, a FIFO and device nodes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/mountFixture.h"
#include "tests/e2e/treeCompare.h"

namespace {

struct Node {
    const char *path;
    mode_t mode;  // with the file type
    uid_t uid;
    gid_t gid;
    struct timespec mtime;
    const char *target;  // a symbolic link's target
    dev_t device;
};

// 1975, 2100 (after 2038, still below 2^32 seconds), a time with a
// fraction that NTFS ticks hold exactly, and one they cut.
constexpr struct timespec T1975 = {157766400, 0};
constexpr struct timespec T2100 = {4102444800LL, 0};
constexpr struct timespec T_TICKS = {1400000000, 123456700};
constexpr struct timespec T_FINE = {1500000000, 987654321};

void makeSourceTree(const std::string &root) {
    const Node nodes[] = {
        {"nested", S_IFDIR | 0755, 0, 0, T_TICKS, nullptr, 0},
        {"nested/a", S_IFDIR | 0700, 70000, 80000, T1975, nullptr, 0},
        {"nested/a/b", S_IFDIR | 02750, 0, 4000000000u, T2100, nullptr, 0},
        {"nested/a/b/c", S_IFDIR | 0755, 1, 2, T_FINE, nullptr, 0},
        {"sticky", S_IFDIR | 01777, 0, 0, T_TICKS, nullptr, 0},
        {"nested/a/b/c/deep", S_IFREG | 0644, 1234, 5678, T_FINE, nullptr, 0},
        {"nested/zero-mode", S_IFREG | 0000, 3, 4, T_TICKS, nullptr, 0},
        {"sticky/setuid", S_IFREG | 04755, 0, 0, T_TICKS, nullptr, 0},
        {"old", S_IFREG | 0640, 4000000000u, 70000, T1975, nullptr, 0},
        {"future", S_IFREG | 0644, 0, 0, T2100, nullptr, 0},
        {"empty", S_IFREG | 0600, 0, 0, T_TICKS, nullptr, 0},
        {"big", S_IFREG | 0644, 0, 0, T_FINE, nullptr, 0},
        {"nested/link-rel", S_IFLNK | 0777, 0, 0, T_TICKS, "a/b", 0},
        {"link-abs", S_IFLNK | 0777, 99999, 99999, T1975, "/etc/hostname", 0},
        {"dangling", S_IFLNK | 0777, 0, 0, T_FINE, "no/such/file", 0},
        {"fifo", S_IFIFO | 0640, 7, 8, T_TICKS, nullptr, 0},
        {"chardev", S_IFCHR | 0660, 5, 6, T_TICKS, nullptr, makedev(1, 3)},
        {"blockdev", S_IFBLK | 0600, 0, 6, T2100, nullptr, makedev(259, 70000)},
    };
    for (const Node &n : nodes) {
        const std::string path = root + "/" + n.path;
        switch (n.mode & S_IFMT) {
        case S_IFDIR:
            ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << n.path;
            break;
        case S_IFREG: {
            std::string contents;
            if (std::string(n.path) == "big") {
                contents = pseudoRandomBytes(300 * 1024 + 17, 11);
            } else if (std::string(n.path) != "empty") {
                contents = pseudoRandomBytes(4096 + strlen(n.path), strlen(n.path));
            }
            writeFileBytes(path, contents);
            break;
        }
        case S_IFLNK:
            ASSERT_EQ(0, symlink(n.target, path.c_str())) << n.path;
            break;
        default:
            ASSERT_EQ(0, mknod(path.c_str(), n.mode, n.device))
                << n.path << ": " << strerror(errno);
            break;
        }
        ASSERT_EQ(0, lchown(path.c_str(), n.uid, n.gid)) << n.path;
        if ((n.mode & S_IFMT) != S_IFLNK) {
            ASSERT_EQ(0, chmod(path.c_str(), n.mode & 07777)) << n.path;
        }
    }
    // Deepest first, so setting a time disturbs no directory's time.
    std::vector<const Node *> order;
    for (const Node &n : nodes) {
        order.push_back(&n);
    }
    std::sort(order.begin(), order.end(),
              [](const Node *a, const Node *b) { return strcmp(a->path, b->path) > 0; });
    for (const Node *n : order) {
        const struct timespec times[2] = {n->mtime, n->mtime};
        ASSERT_EQ(0,
                  utimensat(AT_FDCWD, (root + "/" + n->path).c_str(), times, AT_SYMLINK_NOFOLLOW))
            << n->path;
    }
}

class CopyTreeTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Other owners and device nodes.
        if (geteuid() != 0) {
            ORVANE_REQUIREMENT_MISSING("making the source tree needs root");
        }
        ASSERT_EQ(0, mkdir(dir.file("src").c_str(), 0755));
        ASSERT_NO_FATAL_FAILURE(makeSourceTree(dir.file("src")));
    }

    // Copies the source into a mount of a new archive with the command,
    // unmounts, mounts the archive read-only and compares.
    void copyAndCompare(const std::string &program, const std::vector<std::string> &args) {
        ASSERT_TRUE(mount.start("new.zip", {}));
        const ProcessResult copy = runProgram(program, args, dir.path());
        if (copy.exitStatus == 127) {
            ORVANE_REQUIREMENT_MISSING(program + " is not installed");
        }
        EXPECT_EQ(0, copy.exitStatus) << copy.err;
        // Nodes made during a mount carry NTFS times, in 100 ns ticks: the
        // mount shows them so before the archive is written, and the next
        // mount shows exactly the same.
        TreeComparison ticks;
        ticks.mtimeResolutionNs = 100;
        expectSameTree(dir.file("src"), mount.mountPoint(), ticks);
        const std::map<std::string, struct stat> live = listTree(mount.mountPoint());
        ASSERT_TRUE(mount.unmount());

        ASSERT_TRUE(mount.start("new.zip", {"-r"}));
        expectSameTree(dir.file("src"), mount.mountPoint(), ticks);
        for (const auto &stored : listTree(mount.mountPoint())) {
            const auto shown = live.find(stored.first);
            ASSERT_NE(live.end(), shown) << stored.first;
            EXPECT_EQ(shown->second.st_mtim.tv_sec, stored.second.st_mtim.tv_sec) << stored.first;
            EXPECT_EQ(shown->second.st_mtim.tv_nsec, stored.second.st_mtim.tv_nsec) << stored.first;
        }
        EXPECT_TRUE(mount.unmount());
    }
};

TEST_F(CopyTreeTest, CpArchiveMode) { copyAndCompare("cp", {"-a", "src/.", "mnt/"}); }

TEST_F(CopyTreeTest, RsyncArchiveMode) { copyAndCompare("rsync", {"-a", "src/", "mnt/"}); }

}  // namespace

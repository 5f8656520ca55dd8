// The lookup and read callbacks called directly, for the answers that the
// kernel never asks for through a mount: empty paths, negative offsets,
// short readlink buffers, listings of files, statfs of a lost directory;
// and the working directory that the mount holds from its start to its end.
#include "fsops/orvane.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

// Collects what readdir hands to the filler.
int collectName(void *buf, const char *name, const struct stat *, off_t) {
    static_cast<std::vector<std::string> *>(buf)->push_back(name);
    return 0;
}

class ReadOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ArchiveBuilder b;
        b.dir("d/").unixMode(040755);
        b.file("d/f", "12345").unixMode(0100644);
        b.file("d/g/h", "h").unixMode(0100644);
        b.symlink("link", "target-of-link");
        for (size_t size : {0, 1, 512, 513}) {
            b.file("size" + std::to_string(size), std::string(size, 'x')).unixMode(0100644);
        }
        b.write(tmp.file("a.zip"));
        data = initOrvane("readOps_test", tmp.file("a.zip").c_str(), true, false);
        ASSERT_NE(nullptr, data);
        context.reset(new RequestContext(data));
    }
    void TearDown() override {
        context.reset();
        // No unmount callback here: the test owns the mount object.
        delete data;
    }

    TempDir tmp;
    OrvaneData *data = nullptr;
    std::unique_ptr<RequestContext> context;
};

TEST_F(ReadOpsTest, InitHandsBackThePrivateData) {
    EXPECT_EQ(static_cast<void *>(data), orvane_init(nullptr));
}

TEST_F(ReadOpsTest, GetattrOfMissingPathsLeavesTheStructZero) {
    struct stat zero;
    memset(&zero, 0, sizeof(zero));
    for (const char *path : {"", "/missing", "/d/f/below-a-file"}) {
        struct stat st;
        memset(&st, 0xA5, sizeof(st));
        EXPECT_EQ(-ENOENT, orvane_getattr(path, &st)) << "'" << path << "'";
        EXPECT_EQ(0, memcmp(&zero, &st, sizeof(st))) << "'" << path << "'";
    }
}

TEST_F(ReadOpsTest, GetattrCountsBlocksAndLinks) {
    struct Case {
        const char *path;
        blkcnt_t blocks;
        nlink_t links;
    };
    const Case cases[] = {
        {"/size0", 0, 1},
        {"/size1", 1, 1},
        {"/size512", 1, 1},
        {"/size513", 2, 1},
        // Files and directories count alike; a trailing '/' names the same.
        {"/d", 0, 4},
        {"/d/", 0, 4},
        {"/d/g", 0, 3},
        // d, link and the four sizes.
        {"/", 0, 8},
    };
    for (const Case &c : cases) {
        struct stat st;
        ASSERT_EQ(0, orvane_getattr(c.path, &st)) << c.path;
        EXPECT_EQ(c.blocks, st.st_blocks) << c.path;
        EXPECT_EQ(c.links, st.st_nlink) << c.path;
        EXPECT_EQ(512, st.st_blksize) << c.path;
        EXPECT_EQ(0u, st.st_dev) << c.path;
    }
}

TEST_F(ReadOpsTest, ReaddirListsEverythingWhateverTheOffset) {
    struct Case {
        const char *path;
        off_t offset;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"/d", 0, {".", "..", "f", "g"}},
        {"/d", 3, {".", "..", "f", "g"}},
        // Not a directory: listed as an empty one.
        {"/d/f", 0, {".", ".."}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> names;
        EXPECT_EQ(0, orvane_readdir(c.path, &names, collectName, c.offset, nullptr)) << c.path;
        EXPECT_EQ(c.names, names) << c.path << " at " << c.offset;
    }
    for (const char *path : {"", "/missing"}) {
        std::vector<std::string> names;
        EXPECT_EQ(-ENOENT, orvane_readdir(path, &names, collectName, 0, nullptr))
            << "'" << path << "'";
        EXPECT_TRUE(names.empty()) << "'" << path << "'";
    }
}

TEST_F(ReadOpsTest, OpenReadAndRelease) {
    struct fuse_file_info fi {};
    EXPECT_EQ(-ENOENT, orvane_open("", &fi));
    EXPECT_EQ(-ENOENT, orvane_open("/missing", &fi));
    EXPECT_EQ(-EISDIR, orvane_open("/d", &fi));
    EXPECT_EQ(-EISDIR, orvane_open("/", &fi));

    ASSERT_EQ(0, orvane_open("/d/f", &fi));
    EXPECT_EQ(reinterpret_cast<uint64_t>(data->find("d/f")), fi.fh);
    char buf[16];
    struct ReadCase {
        off_t offset;
        int result;
    };
    const ReadCase reads[] = {{-1, -EINVAL}, {0, 5}, {3, 2}, {5, 0}, {100, 0}};
    for (const ReadCase &r : reads) {
        EXPECT_EQ(r.result, orvane_read("/ignored", buf, sizeof(buf), r.offset, &fi))
            << "offset " << r.offset;
    }
    EXPECT_EQ(0, orvane_release("/ignored", &fi));
}

TEST_F(ReadOpsTest, ReadlinkFitsTheTargetIntoTheBuffer) {
    const std::string target = "target-of-link";
    for (size_t size :
         {size_t{1}, size_t{2}, size_t{4}, target.size(), target.size() + 1, target.size() + 100}) {
        std::vector<char> buf(size, 'Z');
        ASSERT_EQ(0, orvane_readlink("/link", buf.data(), size)) << size;
        EXPECT_EQ(target.substr(0, size - 1), std::string(buf.data())) << size;
    }
    char buf[64];
    EXPECT_EQ(-EINVAL, orvane_readlink("/d/f", buf, sizeof(buf)));
    EXPECT_EQ(-EINVAL, orvane_readlink("/d", buf, sizeof(buf)));
    EXPECT_EQ(-ENOENT, orvane_readlink("/missing", buf, sizeof(buf)));
    EXPECT_EQ(-ENOENT, orvane_readlink("", buf, sizeof(buf)));
}

TEST_F(ReadOpsTest, CallbacksWithNothingToDoSucceedForAnyPath) {
    struct fuse_file_info fi {};
    for (const char *path : {"", "/missing", "/d/f"}) {
        EXPECT_EQ(0, orvane_flush(path, &fi)) << path;
        EXPECT_EQ(0, orvane_fsync(path, 1, &fi)) << path;
        EXPECT_EQ(0, orvane_fsyncdir(path, 0, &fi)) << path;
        EXPECT_EQ(0, orvane_opendir(path, &fi)) << path;
        EXPECT_EQ(0, orvane_releasedir(path, &fi)) << path;
        for (int mask : {F_OK, R_OK, W_OK | X_OK}) {
            EXPECT_EQ(0, orvane_access(path, mask)) << path << " " << mask;
        }
    }
}

TEST_F(ReadOpsTest, StatfsReportsTheWorkingDirectorysFileSystem) {
    struct statvfs st;
    ASSERT_EQ(0, orvane_statfs("/", &st));
    EXPECT_EQ(1u, st.f_bsize);
    EXPECT_EQ(st.f_blocks, st.f_bfree);
    EXPECT_EQ(st.f_blocks, st.f_bavail);
    // d, d/f, d/g (implied), d/g/h, link and the four sizes.
    EXPECT_EQ(9u, st.f_files);
    EXPECT_EQ(0u, st.f_ffree);
    EXPECT_EQ(0u, st.f_favail);
    EXPECT_EQ(255u, st.f_namemax);

    // Where no directory is held, the recorded path is asked; when it is
    // gone, statvfs's own error comes back.
    const int held = std::exchange(data->cwdFd, -1);
    const std::string saved = data->cwd;
    data->cwd = tmp.file("no-such-directory");
    EXPECT_EQ(-ENOENT, orvane_statfs("/", &st));
    data->cwd = saved;
    data->cwdFd = held;
}

// Free bytes of the file system that holds dir.
uint64_t freeBytes(const std::string &dir) {
    struct statvfs st;
    EXPECT_EQ(0, statvfs(dir.c_str(), &st)) << dir;
    return static_cast<uint64_t>(st.f_frsize) * st.f_bavail;
}

// The directory that the mount started in is swapped for a link to /proc,
// a file system without free space: statfs still answers for the directory
// itself, and the end of the mount returns into it, wherever it went.
TEST(InitOrvane, TheWorkingDirectoryIsHeldFromTheMountToItsEnd) {
    TempDir tmp;
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(tmp.path().c_str(), real));
    const std::string base = real;
    const std::string work = base + "/work";
    ASSERT_EQ(0, mkdir(work.c_str(), 0755));
    ArchiveBuilder().file("f", "x").write(base + "/a.zip");
    char saved[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(saved, sizeof(saved)));
    ASSERT_EQ(0, chdir(work.c_str()));
    OrvaneData *data = initOrvane("readOps_test", (base + "/a.zip").c_str(), true, false);
    ASSERT_EQ(0, chdir(saved));
    ASSERT_NE(nullptr, data);

    ASSERT_EQ(0, rename(work.c_str(), (base + "/moved").c_str()));
    ASSERT_EQ(0, symlink("/proc", work.c_str()));
    ASSERT_EQ(0u, freeBytes(work)) << "the link's target has free space after all";
    {
        const RequestContext context(data);
        const uint64_t before = freeBytes(base + "/moved");
        struct statvfs st;
        ASSERT_EQ(0, orvane_statfs("/", &st));
        const uint64_t after = freeBytes(base + "/moved");
        // Other programs may write meanwhile.
        const uint64_t slack = 64u << 20;
        EXPECT_GE(st.f_bavail + slack, std::min(before, after));
        EXPECT_LE(st.f_bavail, std::max(before, after) + slack);
        EXPECT_GT(st.f_bavail, 0u);
    }

    EXPECT_TRUE(finishOrvane(data));
    char now[PATH_MAX];
    const bool known = getcwd(now, sizeof(now)) != nullptr;
    ASSERT_EQ(0, chdir(saved));
    ASSERT_TRUE(known);
    EXPECT_EQ(base + "/moved", now);
}

// The working directory cannot be read: the system's error text alone.
TEST(InitOrvane, LostWorkingDirectoryIsOneLine) {
    TempDir tmp;
    ArchiveBuilder().file("f", "x").write(tmp.file("a.zip"));
    char saved[4096];
    ASSERT_NE(nullptr, getcwd(saved, sizeof(saved)));
    const std::string gone = tmp.file("gone");
    ASSERT_EQ(0, mkdir(gone.c_str(), 0755));
    ASSERT_EQ(0, chdir(gone.c_str()));
    ASSERT_EQ(0, rmdir(gone.c_str()));

    testing::internal::CaptureStderr();
    OrvaneData *data = initOrvane("prog", tmp.file("a.zip").c_str(), true, false);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, chdir(saved));
    EXPECT_EQ(nullptr, data);
    delete data;
    EXPECT_EQ(std::string(strerror(ENOENT)) + "\n", err);
}

}  // namespace

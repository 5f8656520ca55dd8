// Names and paths on a read-write mount that the archive could not give
// back: a last component longer than a listing shows, and a directory chain
// deeper than the next mount would take, built one directory at a time
// with mkdirat so that no single path argument is long. Such changes are
// refused with ENAMETOOLONG and change nothing; the longest names that fit
// are made, listed and found again after a remount.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveNames.h"

namespace {

// The longest name that a listing shows.
constexpr size_t LONGEST_NAME = 255;

std::string errorText() { return strerror(errno); }

std::string repeated(char c, size_t n) { return std::string(n, c); }

// Paths and modes of a listing: what must not change when a call is
// refused.
std::map<std::string, mode_t> modes(const std::string &root) {
    std::map<std::string, mode_t> out;
    for (const auto &entry : listTree(root)) {
        out[entry.first] = entry.second.st_mode;
    }
    return out;
}

int createFile(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        return -1;
    }
    const ssize_t written = write(fd, "made", 4);
    const int closed = close(fd);
    return written == 4 && closed == 0 ? 0 : -1;
}

class LongNamesTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ArchiveBuilder b;
        b.dir("d/").unixMode(040755);
        b.file("d/f", "in d").unixMode(0100644);
        b.dir("e/").unixMode(040755);
        b.file("top", "top!").unixMode(0100644);
        b.write(dir.file("a.zip"));
        stored = entryNamesInFile(dir.file("a.zip"));
        ASSERT_TRUE(mount.start("a.zip", {}));
    }

    std::set<std::string> stored;
};

TEST_F(LongNamesTest, ANameLongerThanAListingShowsIsRefused) {
    const std::string tooLong = repeated('n', LONGEST_NAME + 1);
    struct Case {
        const char *what;
        std::function<int(const std::string &)> call;
    };
    const Case cases[] = {
        {"create", createFile},
        {"mkdir", [](const std::string &p) { return mkdir(p.c_str(), 0755); }},
        {"mkfifo", [](const std::string &p) { return mkfifo(p.c_str(), 0644); }},
        {"symlink", [](const std::string &p) { return symlink("top", p.c_str()); }},
        {"rename file",
         [this](const std::string &p) { return rename(mount.path("top").c_str(), p.c_str()); }},
        {"rename dir",
         [this](const std::string &p) { return rename(mount.path("d").c_str(), p.c_str()); }},
    };
    const std::map<std::string, mode_t> before = modes(mount.mountPoint());
    for (const Case &c : cases) {
        for (const std::string &where : {tooLong, "e/" + tooLong}) {
            errno = 0;
            EXPECT_EQ(-1, c.call(mount.path(where))) << c.what << " " << where.size();
            EXPECT_EQ(ENAMETOOLONG, errno) << c.what << " " << where.size();
            EXPECT_EQ(before, modes(mount.mountPoint())) << c.what;
        }
    }
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());
    EXPECT_EQ(stored, entryNamesInFile(dir.file("a.zip")));
    ASSERT_TRUE(mount.start("a.zip", {}));
    EXPECT_EQ(before, modes(mount.mountPoint()));
    EXPECT_TRUE(mount.unmount());
}

TEST_F(LongNamesTest, TheLongestNamesAreMadeListedAndKept) {
    struct Case {
        const char *what;
        std::function<int(const std::string &)> make;
        std::string name;
        mode_t type;
    };
    const Case cases[] = {
        {"create", createFile, repeated('c', LONGEST_NAME), S_IFREG},
        {"mkdir", [](const std::string &p) { return mkdir(p.c_str(), 0755); },
         repeated('k', LONGEST_NAME), S_IFDIR},
        {"mkfifo", [](const std::string &p) { return mkfifo(p.c_str(), 0644); },
         repeated('p', LONGEST_NAME), S_IFIFO},
        {"symlink", [](const std::string &p) { return symlink("top", p.c_str()); },
         repeated('s', LONGEST_NAME), S_IFLNK},
        {"rename",
         [this](const std::string &p) { return rename(mount.path("d/f").c_str(), p.c_str()); },
         repeated('r', LONGEST_NAME), S_IFREG},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, c.make(mount.path("d/" + c.name))) << c.what << ": " << errorText();
    }
    // In the mount, then after a remount.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            ASSERT_TRUE(mount.unmount());
            EXPECT_EQ("", mount.hostErrors());
            ASSERT_TRUE(mount.start("a.zip", {}));
        }
        const std::vector<std::string> listed = listDirectory(mount.path("d"));
        const std::map<std::string, mode_t> tree = modes(mount.mountPoint());
        for (const Case &c : cases) {
            EXPECT_EQ(1, std::count(listed.begin(), listed.end(), c.name))
                << c.what << " pass " << pass;
            const auto it = tree.find("d/" + c.name);
            ASSERT_NE(tree.end(), it) << c.what << " pass " << pass;
            EXPECT_EQ(c.type, it->second & S_IFMT) << c.what << " pass " << pass;
        }
        EXPECT_EQ("made", readFileBytes(mount.path("d/" + repeated('c', LONGEST_NAME))));
        EXPECT_EQ("in d", readFileBytes(mount.path("d/" + repeated('r', LONGEST_NAME))));
    }
    EXPECT_TRUE(mount.unmount());
}

// Directories of 255-byte names, each made inside the last with mkdirat:
// the mount takes paths of at most PATH_MAX - 1 bytes, so the step whose
// path would reach PATH_MAX is refused and the chain stops there.
TEST_F(LongNamesTest, ADeepChainStopsAtTheLimitAndMountsAgain) {
    const std::string name = repeated('q', LONGEST_NAME);
    // The chain's path after k directories: k names and k - 1 slashes.
    size_t allowed = 0;
    while ((allowed + 1) * (LONGEST_NAME + 1) - 1 < static_cast<size_t>(PATH_MAX)) {
        ++allowed;
    }

    int fd = open(mount.mountPoint().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_LE(0, fd) << errorText();
    size_t made = 0;
    int refusal = 0;
    while (made <= allowed) {
        if (mkdirat(fd, name.c_str(), 0755) != 0) {
            refusal = errno;
            break;
        }
        ++made;
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        const int opened = errno;
        close(fd);
        fd = next;
        ASSERT_LE(0, fd) << "step " << made << ": " << strerror(opened);
    }
    // The deepest directory is still there, and the refused one is not.
    struct stat st;
    EXPECT_EQ(0, fstat(fd, &st)) << errorText();
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(0, fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW));
    EXPECT_EQ(ENOENT, errno);
    close(fd);
    EXPECT_EQ(allowed, made);
    EXPECT_EQ(ENAMETOOLONG, refusal);

    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());
    // The archive mounts again and holds the chain up to the refused step.
    ASSERT_TRUE(mount.start("a.zip", {})) << mount.hostErrors();
    fd = open(mount.mountPoint().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_LE(0, fd) << errorText();
    size_t found = 0;
    for (;;) {
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        if (next < 0) {
            EXPECT_EQ(ENOENT, errno) << "below level " << found;
            break;
        }
        close(fd);
        fd = next;
        ++found;
    }
    close(fd);
    EXPECT_EQ(allowed, found);
    EXPECT_TRUE(mount.unmount());
}

}  // namespace

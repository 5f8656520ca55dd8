// What orvane-mount adds around the library's callbacks: listings that carry
// each entry's type and inode number, what the kernel may keep of a
// read-only mount, and the malloc tuning that the host starts with.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"

namespace {

struct Listed {
    std::string name;
    unsigned char type;
    ino_t ino;
};

std::vector<Listed> readDirectory(const std::string &path) {
    std::vector<Listed> out;
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        ADD_FAILURE() << "opendir " << path << ": " << strerror(errno);
        return out;
    }
    while (const struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            out.push_back({e->d_name, e->d_type, e->d_ino});
        }
    }
    closedir(d);
    return out;
}

// Every entry below dir (recursively) is listed with the type and inode
// number that lstat gives it; returns how many entries were seen.
size_t expectListingMatchesStat(const std::string &dir) {
    size_t seen = 0;
    for (const Listed &e : readDirectory(dir)) {
        const std::string path = dir + "/" + e.name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            ADD_FAILURE() << "lstat " << path << ": " << strerror(errno);
            continue;
        }
        ++seen;
        EXPECT_EQ(IFTODT(st.st_mode), e.type) << path;
        EXPECT_EQ(st.st_ino, e.ino) << path;
        if (S_ISDIR(st.st_mode)) {
            seen += expectListingMatchesStat(path);
        }
    }
    return seen;
}

// Seven paths: d, d/f.txt, d/link, top, and a/b/deep below the implied
// directories a and a/b.
void writeMixedArchive(const std::string &path) {
    ArchiveBuilder b;
    b.dir("d/").unixMode(040750);
    b.file("d/f.txt", "contents").unixMode(0100644);
    b.symlink("d/link", "f.txt");
    b.file("top", "x").unixMode(0100600);
    b.file("a/b/deep", "y").unixMode(0100644);
    b.write(path);
}

// The value of name in the environment of process pid, or "(unset)".
std::string environmentOf(pid_t pid, const std::string &name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string prefix = name + "=";
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\0', pos);
        if (end == std::string::npos) {
            end = all.size();
        }
        if (all.compare(pos, prefix.size(), prefix) == 0) {
            return all.substr(pos + prefix.size(), end - pos - prefix.size());
        }
        pos = end + 1;
    }
    return "(unset)";
}

bool transparentHugePagesUsable() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string mode;
    return std::getline(in, mode) && mode.find("[never]") == std::string::npos;
}

// Sets or clears an environment variable for the life of the object, so
// that a host started meanwhile inherits it.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        hadOld_ = old != nullptr;
        if (hadOld_) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (hadOld_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    bool hadOld_ = false;
    std::string old_;
};

}  // namespace

TEST_F(MountTest, ListingsCarryTypeAndInodeNumber) {
    writeMixedArchive(dir.file("mixed.zip"));
    for (const char *mode : {"read-only", "read-write"}) {
        SCOPED_TRACE(mode);
        Mount m(dir.path(), dir.file("mnt"));
        ASSERT_TRUE(m.start("mixed.zip", strcmp(mode, "read-only") == 0
                                             ? std::vector<std::string>{"-r"}
                                             : std::vector<std::string>{}));
        EXPECT_EQ(7u, expectListingMatchesStat(m.mountPoint()));
        ASSERT_TRUE(m.unmount());
    }
}

TEST_F(MountTest, ReadOnlyMountAnswersRepeatedReadsAndLookupsAlike) {
    // The kernel may keep names, attributes and contents of a read-only
    // mount; what it keeps must be what the archive holds, and a missing
    // name stays missing.
    ArchiveBuilder b;
    const std::string big = pseudoRandomBytes(300000, 7);
    b.file("big.bin", big).unixMode(0100644).deflate();
    b.file("small", "abc").unixMode(0100644);
    b.write(dir.file("cache.zip"));
    ASSERT_TRUE(mount.start("cache.zip", {"-r"}));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::ifstream in(mount.path("big.bin"), std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        EXPECT_EQ(big.size(), got.size());
        EXPECT_TRUE(got == big);
        struct stat st;
        ASSERT_EQ(0, stat(mount.path("small").c_str(), &st));
        EXPECT_EQ(3, st.st_size);
        EXPECT_NE(0, stat(mount.path("missing").c_str(), &st));
        EXPECT_EQ(ENOENT, errno);
    }
    ASSERT_TRUE(mount.unmount());
}

TEST_F(MountTest, HostAsksMallocForHugePagesUnlessTheUserChose) {
    if (!transparentHugePagesUsable()) {
        GTEST_SKIP() << "the kernel has no transparent huge pages here";
    }
    // glibc cuts the environment's copy of a list of several tunables after
    // the first one as it reads them, so a user's own tunable can only be
    // seen to come first.
    struct Case {
        const char *given;     // GLIBC_TUNABLES for the host, or null
        const char *expected;  // what the mounted host runs with, from the start
    };
    const Case cases[] = {
        {nullptr, "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"},
        {"glibc.malloc.perturb=0", "glibc.malloc.perturb=0"},
    };
    writeMixedArchive(dir.file("mixed.zip"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given != nullptr ? c.given : "(unset)");
        Mount m(dir.path(), dir.file("mnt"));
        {
            ScopedEnv env("GLIBC_TUNABLES", c.given);
            ASSERT_TRUE(m.start("mixed.zip", {"-r"}));
        }
        const std::string seen = environmentOf(m.pid(), "GLIBC_TUNABLES");
        EXPECT_EQ(c.expected, seen.substr(0, strlen(c.expected)));
        // Started again, the host still serves its own archive.
        EXPECT_EQ(7u, expectListingMatchesStat(m.mountPoint()));
        ASSERT_TRUE(m.unmount());
    }
}

// Crafted archives against a real mount: names deeper or longer than the
// kernel takes, file types and sizes it would refuse in attributes, links
// too long for a path. Each must leave the rest of the archive usable and
// the mount answering, never a crash or a directory hidden behind EIO.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/rawArchive.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t MAX_ST_SIZE = INT64_MAX;

std::string deepName(size_t depth, const std::string &leaf) {
    std::string name;
    for (size_t i = 0; i < depth; ++i) {
        name += "a/";
    }
    return name + leaf;
}

// The whole file read through the mount, or the errno of the first failure.
struct ReadResult {
    int error = 0;
    std::string data;
};

ReadResult readWhole(const std::string &path) {
    ReadResult r;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        r.error = errno;
        return r;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            r.error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        r.data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return r;
}

// One entry of 65535 bytes, "a/" 32767 times then "b", under four first
// components: building its implied directories recursively overflowed the
// stack and took gigabytes.
TEST_F(MountTest, NameDeeperThanAnyPathIsRefusedQuickly) {
    ArchiveBuilder b;
    const std::string tail = deepName(32766, "b");
    for (const char *first : {"a/", "c/", "d/", "e/"}) {
        b.file(first + tail, "x");
    }
    b.write(dir.file("deep.zip"));
    const std::string bytesBefore = readFileBytes(dir.file("deep.zip"));

    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-f", "-r"}, std::vector<std::string>{"-f"}}) {
        std::vector<std::string> args = options;
        args.push_back("deep.zip");
        args.push_back(dir.file("mnt"));
        const auto start = Clock::now();
        const ProcessResult r = runProgram(hostProgram(), args, dir.path());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

        EXPECT_EQ(1, r.exitStatus) << r.err;
        EXPECT_EQ(std::string(hostProgram()) + ": unable to open ZIP file: bad file name: " +
                      b.entries()[0].name.substr(0, 255) + "\n",
                  r.err);
        // Generous for a loaded machine; the refusal itself takes a few
        // milliseconds.
        EXPECT_LT(seconds, 5.0);
        EXPECT_FALSE(findMount(dir.file("mnt")));
    }
    EXPECT_TRUE(bytesBefore == readFileBytes(dir.file("deep.zip")));
}

// statfs promises names of at most 255 bytes, and a name longer than the
// kernel takes from FUSE (1024 bytes or more, by kernel) made it refuse the
// whole listing with EIO: such names are left out of it, and everything
// else in the directory stays reachable.
TEST_F(MountTest, NamesLongerThan255BytesAreLeftOutOfListings) {
    const std::string n255(255, 'a');
    const std::string n256(256, 'b');
    // "d/" and this make the longest usable path.
    const std::string n4093(PATH_MAX - 3, 'c');
    const std::string top4095(PATH_MAX - 1, 'e');
    ArchiveBuilder b;
    b.file("d/" + n255, "255 bytes");
    b.file("d/" + n256, "256 bytes");
    b.file("d/" + n4093, "4093 bytes");
    b.file("d/ok", "ok");
    b.file(top4095, "4095 bytes");
    b.write(dir.file("long.zip"));
    ASSERT_TRUE(mount.start("long.zip", {"-r"}));

    EXPECT_EQ((std::vector<std::string>{".", "..", "d"}), listDirectory(mount.mountPoint()));
    EXPECT_EQ((std::vector<std::string>{".", "..", n255, "ok"}), listDirectory(mount.path("d")));
    EXPECT_EQ("255 bytes", readWhole(mount.path("d/" + n255)).data);
    EXPECT_EQ("ok", readWhole(mount.path("d/ok")).data);
    EXPECT_TRUE(mount.unmount());

    // Left out of listings only: a read-write mount that saves other
    // changes keeps them in the archive as they were.
    ASSERT_TRUE(mount.start("long.zip", {}));
    const int fd = open(mount.path("d/ok").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_LE(0, fd) << strerror(errno);
    EXPECT_EQ(7, write(fd, "changed", 7));
    close(fd);
    ASSERT_TRUE(mount.unmount());
    int err = 0;
    zip_t *za = zip_open(dir.file("long.zip").c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(nullptr, za) << err;
    for (const ArchiveBuilder::Entry &e : b.entries()) {
        zip_stat_t st;
        ASSERT_EQ(0, zip_stat(za, e.name.c_str(), 0, &st)) << e.name.size();
        const std::string want = e.name == "d/ok" ? "changed" : e.data;
        EXPECT_EQ(want.size(), st.size) << e.name.size();
        EXPECT_EQ(zipCrc32(want), st.crc) << e.name.size();
    }
    EXPECT_EQ(static_cast<zip_int64_t>(b.entries().size()), zip_get_num_entries(za, 0));
    zip_discard(za);
}

// Types 03, 013 and 017 are none of the seven: the kernel refused their
// attributes, so stat and cat failed with EIO.
TEST_F(MountTest, UnknownFileTypesShowAsRegularFiles) {
    const mode_t stored[] = {030644, 0130640, 0170604, 050600};
    ArchiveBuilder b;
    for (mode_t mode : stored) {
        b.file("t" + std::to_string(mode), "type " + std::to_string(mode)).unixMode(mode);
    }
    b.write(dir.file("types.zip"));
    ASSERT_TRUE(mount.start("types.zip", {"-r"}));

    const auto tree = listTree(mount.mountPoint());
    EXPECT_EQ(sizeof(stored) / sizeof(stored[0]), tree.size());
    for (mode_t mode : stored) {
        const std::string name = "t" + std::to_string(mode);
        struct stat st;
        ASSERT_EQ(0, lstat(mount.path(name).c_str(), &st)) << name << ": " << strerror(errno);
        EXPECT_EQ(S_IFREG | (mode & 07777), st.st_mode) << name;
        const ReadResult r = readWhole(mount.path(name));
        EXPECT_EQ(0, r.error) << name << ": " << strerror(r.error);
        EXPECT_EQ("type " + std::to_string(mode), r.data) << name;
    }
    EXPECT_TRUE(mount.unmount());
}

// ZIP64 sizes of 2^63 or more turned negative in st_size, and the kernel
// refused the attributes. The data is not there, so reading still fails.
TEST_F(MountTest, HugeDeclaredSizesStatButDoNotRead) {
    const std::vector<RawEntry> entries{
        {"max-signed", "", MAX_ST_SIZE, 0100644u << 16},
        {"two-to-63", "", MAX_ST_SIZE + 1, 0100644u << 16},
        {"all-ones", "", UINT64_MAX, 0100644u << 16},
        {"link", "", MAX_ST_SIZE + 1, 0120777u << 16},
        {"ok", "fine", 4, 0100644u << 16},
    };
    writeFileBytes(dir.file("sizes.zip"), rawArchive(entries));
    ASSERT_TRUE(mount.start("sizes.zip", {"-r"}));

    EXPECT_EQ(entries.size(), listTree(mount.mountPoint()).size());
    for (const char *name : {"max-signed", "two-to-63", "all-ones", "link"}) {
        struct stat st;
        ASSERT_EQ(0, lstat(mount.path(name).c_str(), &st)) << name << ": " << strerror(errno);
        EXPECT_EQ(MAX_ST_SIZE, static_cast<uint64_t>(st.st_size)) << name;
    }
    for (const char *name : {"max-signed", "two-to-63", "all-ones"}) {
        EXPECT_EQ(EIO, readWhole(mount.path(name)).error) << name;
    }
    EXPECT_EQ("fine", readWhole(mount.path("ok")).data);
    EXPECT_TRUE(mount.unmount());
}

// A link of PATH_MAX bytes or more names no path: readlink says so without
// loading it (a load of the 1 GiB one would take seconds, and here fails).
TEST_F(MountTest, OverlongSymbolicLinksAnswerNameTooLong) {
    const std::string longest(PATH_MAX - 1, 't');
    ArchiveBuilder b;
    b.symlink("longest", longest);
    b.symlink("too-long", std::string(PATH_MAX, 't'));
    b.write(dir.file("links.zip"));
    ASSERT_TRUE(mount.start("links.zip", {"-r"}));

    std::vector<char> buf(2 * PATH_MAX);
    ssize_t n = readlink(mount.path("longest").c_str(), buf.data(), buf.size());
    ASSERT_EQ(static_cast<ssize_t>(longest.size()), n) << strerror(errno);
    EXPECT_EQ(longest, std::string(buf.data(), static_cast<size_t>(n)));
    EXPECT_EQ(-1, readlink(mount.path("too-long").c_str(), buf.data(), buf.size()));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_TRUE(mount.unmount());

    // Declared far beyond the stored byte.
    writeFileBytes(dir.file("gib.zip"), rawArchive({{"gib", "x", 1ull << 30, 0120777u << 16}}));
    ASSERT_TRUE(mount.start("gib.zip", {"-r"}));
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        struct stat st;
        ASSERT_EQ(0, lstat(mount.path("gib").c_str(), &st)) << strerror(errno);
        EXPECT_EQ(1ll << 30, st.st_size);
        EXPECT_EQ(-1, readlink(mount.path("gib").c_str(), buf.data(), buf.size()));
        EXPECT_EQ(ENAMETOOLONG, errno);
    }
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
    EXPECT_TRUE(mount.unmount());
}

// libfuse keeps its record of a directory that is open when the mount is
// detached, and never frees it: the host must still exit cleanly, also
// under LeakSanitizer.
TEST_F(MountTest, LazyUnmountWithAnOpenDirectoryEndsTheHostCleanly) {
    ArchiveBuilder b;
    b.file("d/f", "f");
    b.file("d/g", "g");
    b.write(dir.file("lazy.zip"));
    mount.expectLazyDetach();
    ASSERT_TRUE(mount.start("lazy.zip", {"-r"}));

    DIR *d = opendir(mount.path("d").c_str());
    ASSERT_NE(nullptr, d) << strerror(errno);
    size_t entries = 0;
    while (readdir(d) != nullptr) {
        ++entries;
    }
    EXPECT_EQ(4u, entries);
    const bool detached = mount.detach();
    closedir(d);
    ASSERT_TRUE(detached);
    EXPECT_TRUE(mount.waitForExit());
    EXPECT_EQ(std::string::npos, mount.hostErrors().find("LeakSanitizer")) << mount.hostErrors();
}

}  // namespace

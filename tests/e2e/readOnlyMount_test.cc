// Read-only mounts end to end: archives made by Info-ZIP zip and by libzip,
// mounted with orvane-mount -r, looked at and read with ordinary system
// calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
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

std::string readLink(const std::string &path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    if (n < 0) {
        ADD_FAILURE() << "readlink " << path << ": " << strerror(errno);
        return "";
    }
    return std::string(buf, static_cast<size_t>(n));
}

// The bytes at [offset, offset + count) read with pread, which stops at the
// end of the file.
std::string readAt(const std::string &path, off_t offset, size_t count) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return "";
    }
    std::string out(count, '\0');
    size_t got = 0;
    while (got < count) {
        const ssize_t n = pread(fd, &out[got], count - got, offset + got);
        if (n <= 0) {
            EXPECT_EQ(0, n) << path << ": " << strerror(errno);
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(got);
    return out;
}

struct SourceFile {
    std::string path;
    std::string contents;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

struct SourceLink {
    std::string path;
    std::string target;
    uid_t uid;
    gid_t gid;
};

struct SourceDir {
    std::string path;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

// A tree with every kind of content that zip -r -y stores: nested
// directories, sizes around the 4096-byte chunk and several MiB (compressed
// and not), symbolic links, set-ID and sticky bits and unusual owners.
// Modification times are set last, deepest first, so none is disturbed.
void makeSourceTree(const std::string &root) {
    const SourceDir dirs[] = {
        {"a", 0755, 0, 0},       {"a/b", 0700, 1234, 5678},   {"a/b/c", 0750, 70000, 80000},
        {"sticky", 01777, 0, 0}, {"empty-dir", 0555, 42, 42},
    };
    const SourceFile files[] = {
        {"empty", "", 0644, 0, 0},
        {"a/one-short", pseudoRandomBytes(4095, 1), 0640, 1000, 1000},
        {"a/b/one-chunk", pseudoRandomBytes(4096, 2), 0600, 1234, 5678},
        {"a/b/c/one-over", pseudoRandomBytes(4097, 3), 0444, 65534, 65534},
        {"big-random", pseudoRandomBytes(3 * 1024 * 1024 + 1234, 4), 0644, 0, 0},
        {"a/big-text", std::string(5 * 1024 * 1024 / 64, '\0'), 0664, 7, 8},
        {"setuid", "#!/bin/sh\n", 04755, 0, 0},
        {"setgid", "x", 02750, 0, 100},
        {"sticky/no-rights", "secret", 0000, 3, 4},
    };
    const SourceLink links[] = {
        {"link-up", "../outside", 0, 0},
        {"a/b/link-abs", "/etc/passwd", 1234, 5678},
        {"a/link-dir", "b/c", 0, 0},
        {"dangling", "no/such/file", 0, 0},
    };

    for (const SourceDir &d : dirs) {
        ASSERT_EQ(0, mkdir((root + "/" + d.path).c_str(), 0700)) << d.path;
    }
    for (const SourceFile &f : files) {
        std::string contents = f.contents;
        if (f.path == "a/big-text") {
            // Compressible, so zip deflates it.
            contents.clear();
            for (int line = 0; contents.size() < 5 * 1024 * 1024; ++line) {
                contents += "line " + std::to_string(line) + " of some text\n";
            }
        }
        writeFileBytes(root + "/" + f.path, contents);
        ASSERT_EQ(0, lchown((root + "/" + f.path).c_str(), f.uid, f.gid)) << f.path;
        ASSERT_EQ(0, chmod((root + "/" + f.path).c_str(), f.mode)) << f.path;
    }
    for (const SourceLink &l : links) {
        ASSERT_EQ(0, symlink(l.target.c_str(), (root + "/" + l.path).c_str())) << l.path;
        ASSERT_EQ(0, lchown((root + "/" + l.path).c_str(), l.uid, l.gid)) << l.path;
    }
    for (const SourceDir &d : dirs) {
        ASSERT_EQ(0, lchown((root + "/" + d.path).c_str(), d.uid, d.gid)) << d.path;
        ASSERT_EQ(0, chmod((root + "/" + d.path).c_str(), d.mode)) << d.path;
    }

    // Distinct whole-second times (the fields carry seconds), children
    // before their directories.
    std::vector<std::string> all;
    for (const SourceFile &f : files) {
        all.push_back(f.path);
    }
    for (const SourceLink &l : links) {
        all.push_back(l.path);
    }
    std::vector<std::string> dirPaths;
    for (const SourceDir &d : dirs) {
        dirPaths.push_back(d.path);
    }
    std::sort(dirPaths.rbegin(), dirPaths.rend());
    all.insert(all.end(), dirPaths.begin(), dirPaths.end());
    time_t t = 1300000000;
    for (const std::string &p : all) {
        t += 3607;
        const struct timespec times[2] = {{t - 100, 0}, {t, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (root + "/" + p).c_str(), times, AT_SYMLINK_NOFOLLOW))
            << p;
    }
}

TEST_F(MountTest, InfoZipTreeShowsWhatTheArchiveCarries) {
    // The source tree has files of other owners and a file nobody may read.
    if (geteuid() != 0) {
        ORVANE_REQUIREMENT_MISSING("making the source tree needs root");
    }
    const std::string src = dir.file("src");
    ASSERT_EQ(0, mkdir(src.c_str(), 0755));
    ASSERT_NO_FATAL_FAILURE(makeSourceTree(src));
    const ProcessResult zip = runProgram("zip", {"-q", "-r", "-y", dir.file("tree.zip"), "."}, src);
    if (zip.exitStatus == 127) {
        ORVANE_REQUIREMENT_MISSING("Info-ZIP zip is not installed");
    }
    ASSERT_EQ(0, zip.exitStatus) << zip.err;

    ASSERT_TRUE(mount.start("tree.zip", {"-r"}));
    const auto expected = listTree(src);
    const auto shown = listTree(mount.mountPoint());

    std::vector<std::string> expectedPaths, shownPaths;
    for (const auto &e : expected) {
        expectedPaths.push_back(e.first);
    }
    for (const auto &e : shown) {
        shownPaths.push_back(e.first);
    }
    ASSERT_EQ(expectedPaths, shownPaths);

    for (const auto &e : expected) {
        const std::string &path = e.first;
        const struct stat &want = e.second;
        const struct stat &got = shown.at(path);
        EXPECT_EQ(want.st_mode, got.st_mode) << path;
        EXPECT_EQ(want.st_uid, got.st_uid) << path;
        EXPECT_EQ(want.st_gid, got.st_gid) << path;
        EXPECT_EQ(want.st_mtime, got.st_mtime) << path;
        if (S_ISDIR(want.st_mode)) {
            // Every child counts, not only subdirectories.
            const size_t children = listDirectory(src + "/" + path).size();  // with "." and ".."
            EXPECT_EQ(children, got.st_nlink) << path;
            continue;
        }
        EXPECT_EQ(1u, got.st_nlink) << path;
        EXPECT_EQ(want.st_size, got.st_size) << path;
        EXPECT_EQ(static_cast<blkcnt_t>((want.st_size + 511) / 512), got.st_blocks) << path;
        if (S_ISLNK(want.st_mode)) {
            EXPECT_EQ(readLink(src + "/" + path), readLink(mount.path(path))) << path;
        } else {
            const std::string wantBytes = readFileBytes(src + "/" + path);
            // Compared by equality first: a mismatch would print MiB.
            EXPECT_TRUE(wantBytes == readFileBytes(mount.path(path)))
                << path << ": contents differ";
        }
    }

    // Reads that start inside, at and after chunk edges and the end.
    for (const std::string path : {"a/b/c/one-over", "big-random"}) {
        const std::string wantBytes = readFileBytes(src + "/" + path);
        const off_t size = static_cast<off_t>(wantBytes.size());
        for (const off_t offset : {off_t{0}, off_t{1}, off_t{4095}, off_t{4096}, off_t{4097},
                                   off_t{8191}, size - 1, size, size + 100}) {
            const size_t count = 10000;
            const std::string want = offset < size
                                         ? wantBytes.substr(static_cast<size_t>(offset), count)
                                         : std::string();
            EXPECT_TRUE(want == readAt(mount.path(path), offset, count))
                << path << " at " << offset;
        }
    }
    EXPECT_TRUE(mount.unmount());
}

// A Unix entry marked as a hard link names its target in a PKWARE Unix
// field: atime, mtime, uid, gid, then the target's stored name.
std::string pkwareLinkField(const std::string &target) {
    return le32(0) + le32(0) + le16(0) + le16(0) + target;
}

constexpr zip_uint32_t HARDLINK_MARK = 0x800;

TEST_F(MountTest, HardLinksShareOneInodeNumber) {
    const std::string contents = pseudoRandomBytes(10000, 7);
    ArchiveBuilder b;
    // A link that comes before its target in the archive.
    b.file("early-link")
        .attributes(ZIP_OPSYS_UNIX, (0100644u << 16) | HARDLINK_MARK)
        .extra(0x000d, pkwareLinkField("data/file"), ZIP_FL_CENTRAL);
    b.file("data/file", contents).unixMode(0100644);
    b.file("late-link")
        .attributes(ZIP_OPSYS_UNIX, (0100644u << 16) | HARDLINK_MARK)
        .extra(0x000d, pkwareLinkField("data/file"), ZIP_FL_CENTRAL);
    // A link whose target is missing is left out of a read-only mount.
    b.file("lost-link")
        .attributes(ZIP_OPSYS_UNIX, (0100644u << 16) | HARDLINK_MARK)
        .extra(0x000d, pkwareLinkField("no/such"), ZIP_FL_CENTRAL);
    b.file("other", "other").unixMode(0100644);
    b.write(dir.file("links.zip"));

    ASSERT_TRUE(mount.start("links.zip", {"-r"}));
    struct stat target, other;
    ASSERT_EQ(0, stat(mount.path("data/file").c_str(), &target)) << strerror(errno);
    ASSERT_EQ(0, stat(mount.path("other").c_str(), &other)) << strerror(errno);
    EXPECT_NE(target.st_ino, other.st_ino);
    for (const std::string link : {"early-link", "late-link"}) {
        struct stat st;
        ASSERT_EQ(0, stat(mount.path(link).c_str(), &st)) << link;
        EXPECT_EQ(target.st_ino, st.st_ino) << link;
        EXPECT_EQ(1u, st.st_nlink) << link;
        EXPECT_EQ(target.st_size, st.st_size) << link;
        EXPECT_TRUE(contents == readFileBytes(mount.path(link))) << link;
    }
    struct stat st;
    EXPECT_NE(0, lstat(mount.path("lost-link").c_str(), &st));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_TRUE(mount.unmount());
}

struct LayoutCase {
    std::vector<std::string> entries;  // stored names, '/' at the end: dir
    // Each path shown and whether it is a directory the archive only implies
    // (mode 040755, owner and group 0).
    std::vector<std::pair<std::string, bool>> shown;
    std::vector<std::string> rootListing;  // in readdir order, without . ..
};

std::ostream &operator<<(std::ostream &os, const LayoutCase &c) {
    for (const std::string &e : c.entries) {
        os << "[" << e << "]";
    }
    return os;
}

TEST_F(MountTest, ImpliedDirectoriesAndPrefixDirectories) {
    const LayoutCase cases[] = {
        // Directories the archive only implies.
        {{"x/y/z.txt"}, {{"x", true}, {"x/y", true}, {"x/y/z.txt", false}}, {"x"}},
        // Absolute and parent-relative names go below ROOT, UP (once per
        // "../") and CUR.
        {{"/etc/abs.txt", "../up.txt", "../../up2.txt", "cur.txt", "d/"},
         {{"ROOT", true},
          {"ROOT/etc", true},
          {"ROOT/etc/abs.txt", false},
          {"UP", true},
          {"UP/up.txt", false},
          {"UPUP", true},
          {"UPUP/up2.txt", false},
          {"CUR", true},
          {"CUR/cur.txt", false},
          {"CUR/d", false}},
         {"CUR", "ROOT", "UP", "UPUP"}},
        // Children are listed in the order they were linked: an implied
        // directory when the first path below it is, after a sibling that
        // sorts between.
        {{"a/b/c", "a/b!", "z", "a-b"},
         {{"a", true}, {"a/b!", false}, {"a/b", true}, {"a/b/c", false}},
         {"a-b", "a", "z"}},
    };
    for (const LayoutCase &c : cases) {
        ArchiveBuilder b;
        for (const std::string &e : c.entries) {
            if (e.back() == '/') {
                b.dir(e).unixMode(040711);
            } else {
                b.file(e, e).unixMode(0100640);
            }
        }
        b.write(dir.file("layout.zip"));
        Mount m(dir.path(), dir.file("mnt"));
        ASSERT_TRUE(m.start("layout.zip", {"-r"})) << c;
        for (const auto &p : c.shown) {
            struct stat st;
            ASSERT_EQ(0, lstat(m.path(p.first).c_str(), &st)) << c << " " << p.first;
            if (p.second) {
                EXPECT_EQ(040755u, st.st_mode) << c << " " << p.first;
                EXPECT_EQ(0u, st.st_uid) << c << " " << p.first;
                EXPECT_EQ(0u, st.st_gid) << c << " " << p.first;
            } else {
                EXPECT_FALSE((st.st_mode & S_IFMT) == S_IFDIR && (st.st_mode & 07777) == 0755)
                    << c << " " << p.first << " shown as implied";
            }
        }
        std::vector<std::string> listing = listDirectory(m.mountPoint());
        ASSERT_GE(listing.size(), 2u) << c;
        EXPECT_EQ(".", listing[0]) << c;
        EXPECT_EQ("..", listing[1]) << c;
        listing.erase(listing.begin(), listing.begin() + 2);
        EXPECT_EQ(c.rootListing, listing) << c;
        struct stat root;
        ASSERT_EQ(0, stat(m.mountPoint().c_str(), &root)) << c;
        EXPECT_EQ(c.rootListing.size() + 2, root.st_nlink) << c;
        EXPECT_TRUE(m.unmount()) << c;
    }
}

TEST_F(MountTest, DirectoryLinkCountsAndListings) {
    ArchiveBuilder b;
    b.dir("d/").unixMode(040755);
    b.file("d/f1", "1").unixMode(0100644);
    b.file("d/f2", "22").unixMode(0100644);
    b.symlink("d/l", "f1");
    b.dir("d/sub/").unixMode(040755);
    b.dir("empty/").unixMode(040755);
    b.file("plain", "p").unixMode(0100644);
    b.write(dir.file("dirs.zip"));
    ASSERT_TRUE(mount.start("dirs.zip", {"-r"}));

    struct DirCase {
        std::string path;
        std::vector<std::string> listing;
    };
    const DirCase cases[] = {
        {"d", {".", "..", "f1", "f2", "l", "sub"}},
        {"d/sub", {".", ".."}},
        {"empty", {".", ".."}},
        {"", {".", "..", "d", "empty", "plain"}},
    };
    for (const DirCase &c : cases) {
        const std::string path = c.path.empty() ? mount.mountPoint() : mount.path(c.path);
        EXPECT_EQ(c.listing, listDirectory(path)) << "/" << c.path;
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st)) << "/" << c.path;
        EXPECT_EQ(c.listing.size(), st.st_nlink) << "/" << c.path;
    }

    // What the kernel asks for a path that is not there, or for a file as a
    // directory.
    struct stat st;
    errno = 0;
    EXPECT_NE(0, stat(mount.path("d/missing").c_str(), &st));
    EXPECT_EQ(ENOENT, errno);
    errno = 0;
    EXPECT_EQ(-1, open(mount.path("missing").c_str(), O_RDONLY));
    EXPECT_EQ(ENOENT, errno);
    char buf[16];
    errno = 0;
    EXPECT_EQ(-1, readlink(mount.path("plain").c_str(), buf, sizeof(buf)));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(mount.unmount());
}

TEST_F(MountTest, DevicesFifosAndSocketsShowTheirType) {
    const unsigned major = 8, minor = 1;
    ArchiveBuilder b;
    // An empty FIFO entry counts as one only with a PKWARE Unix field:
    // atime, mtime, uid, gid.
    b.file("fifo").unixMode(010640).extra(0x000d, le32(0) + le32(0) + le16(0) + le16(0),
                                          ZIP_FL_CENTRAL);
    b.file("socket").unixMode(0140755);
    // PKWARE Unix field of a device: atime, mtime, uid, gid, major, minor.
    b.file("disk").unixMode(060660).extra(
        0x000d, le32(0) + le32(0) + le16(6) + le16(6) + le32(major) + le32(minor), ZIP_FL_CENTRAL);
    b.write(dir.file("devices.zip"));
    ASSERT_TRUE(mount.start("devices.zip", {"-r"}));

    struct Case {
        std::string path;
        mode_t mode;
        dev_t rdev;
    };
    const Case cases[] = {
        {"fifo", 010640, 0},
        {"socket", 0140755, 0},
        {"disk", 060660, makedev(major, minor)},
    };
    for (const Case &c : cases) {
        struct stat st;
        ASSERT_EQ(0, lstat(mount.path(c.path).c_str(), &st)) << c.path;
        EXPECT_EQ(c.mode, st.st_mode) << c.path;
        EXPECT_EQ(c.rdev, st.st_rdev) << c.path;
    }
    EXPECT_TRUE(mount.unmount());
}

TEST_F(MountTest, StatfsCountsBytesAndPaths) {
    ArchiveBuilder b;
    b.file("a/b/c", "abc");
    b.file("a/d", "d");
    b.file("e", "e");
    b.write(dir.file("fs.zip"));
    ASSERT_TRUE(mount.start("fs.zip", {"-r"}));

    struct statvfs fs, host;
    ASSERT_EQ(0, statvfs(mount.mountPoint().c_str(), &fs)) << strerror(errno);
    // The host runs in the work directory: its file system's free room.
    ASSERT_EQ(0, statvfs(dir.path().c_str(), &host));
    EXPECT_EQ(1u, fs.f_bsize);
    EXPECT_EQ(fs.f_blocks, fs.f_bfree);
    EXPECT_EQ(fs.f_blocks, fs.f_bavail);
    const double hostFree = static_cast<double>(host.f_frsize) * host.f_bavail;
    // Other tests write beside it meanwhile.
    EXPECT_NEAR(hostFree, static_cast<double>(fs.f_bavail) * fs.f_frsize,
                hostFree * 0.05 + 64.0 * 1024 * 1024);
    // Implied directories count, the root does not.
    EXPECT_EQ(listTree(mount.mountPoint()).size(), fs.f_files);
    EXPECT_EQ(0u, fs.f_ffree);
    EXPECT_EQ(255u, fs.f_namemax);
    EXPECT_TRUE(mount.unmount());
}

// Contents are loaded at the first open, shared by every handle of every
// hard link, and dropped at the last release; this goes through that
// bookkeeping in several orders (under the sanitizers in the asan build).
TEST_F(MountTest, RepeatedOpensShareLoadedContents) {
    const std::string contents = pseudoRandomBytes(3 * 4096 + 17, 11);
    ArchiveBuilder b;
    b.file("f", contents).unixMode(0100644).deflate();
    b.file("hard")
        .attributes(ZIP_OPSYS_UNIX, (0100644u << 16) | HARDLINK_MARK)
        .extra(0x000d, pkwareLinkField("f"), ZIP_FL_CENTRAL);
    b.write(dir.file("opens.zip"));
    ASSERT_TRUE(mount.start("opens.zip", {"-r", "-o", "direct_io"}));

    for (int round = 0; round < 3; ++round) {
        std::vector<int> fds;
        for (int i = 0; i < 6; ++i) {
            const int fd = open(mount.path(i % 2 ? "hard" : "f").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0) << "round " << round << " open " << i;
            fds.push_back(fd);
        }
        // Close in a different order each round, reading through the rest.
        if (round == 1) {
            std::reverse(fds.begin(), fds.end());
        } else if (round == 2) {
            std::rotate(fds.begin(), fds.begin() + 3, fds.end());
        }
        while (!fds.empty()) {
            for (const int fd : fds) {
                std::string got(contents.size() + 10, '\0');
                const ssize_t n = pread(fd, &got[0], got.size(), 0);
                ASSERT_EQ(static_cast<ssize_t>(contents.size()), n) << "round " << round;
                got.resize(static_cast<size_t>(n));
                EXPECT_TRUE(contents == got) << "round " << round;
            }
            close(fds.back());
            fds.pop_back();
        }
    }
    EXPECT_TRUE(mount.unmount()) << mount.hostErrors();
}

TEST_F(MountTest, MountOptionsOfTheHost) {
    ArchiveBuilder b;
    b.file("f", "f");
    // A comma in the path must not reach the option list as a separator.
    const std::string archive = dir.file("odd,ro,name.zip");
    b.write(archive);

    struct Case {
        std::vector<std::string> options;
        bool readOnly;
    };
    const Case cases[] = {{{"-r"}, true}, {{}, false}};
    for (const Case &c : cases) {
        Mount m(dir.path(), dir.file("mnt"));
        ASSERT_TRUE(m.start(archive, c.options)) << c.readOnly;
        MountEntry entry;
        ASSERT_TRUE(findMount(m.mountPoint(), &entry));
        EXPECT_EQ(archive, entry.source);
        EXPECT_EQ(c.readOnly, hasOption(entry.options, "ro")) << entry.options;
        EXPECT_TRUE(hasOption(entry.options, "nosuid")) << entry.options;
        EXPECT_TRUE(hasOption(entry.options, "nodev")) << entry.options;
        // The host runs as root here: the kernel checks access rights.
        if (geteuid() == 0) {
            EXPECT_TRUE(hasOption(entry.superOptions, "default_permissions")) << entry.superOptions;
        }
        struct statvfs fs;
        ASSERT_EQ(0, statvfs(m.mountPoint().c_str(), &fs));
        EXPECT_EQ(c.readOnly, (fs.f_flag & ST_RDONLY) != 0);
        EXPECT_TRUE(m.unmount()) << c.readOnly;
    }
}

}  // namespace

// Faults around a live mount: the archive's file system turned read-only or
// full before the save, the archive truncated or replaced under the mount,
// an entry whose data is damaged. The mount answers EIO or the old data and
// never crashes, the host ends, and the archive file changes only through a
// save that succeeded.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/mountFixture.h"
#include "tests/e2e/smallTmpfs.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveEntries.h"

namespace {

// Reads the whole file; false with errno kept when open or read fails.
bool readFile(const std::string &path, std::string &out) {
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool writeFile(const std::string &path, const std::string &data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
}

struct Contents {
    std::string name;
    std::string data;
};

// Incompressible contents, so that sizes on disk are what they say.
std::vector<Contents> sampleContents() {
    return {
        {"a", pseudoRandomBytes(30000, 1)}, {"d/b", pseudoRandomBytes(5000, 2)}, {"d/c", "small"}};
}

void writeSample(const std::string &path) {
    ArchiveBuilder b;
    b.dir("d/").unixMode(040755);
    for (const Contents &c : sampleContents()) {
        b.file(c.name, c.data).unixMode(0100644);
    }
    b.write(path);
}

// Changes of every kind through the mount, none of which may reach the
// archive when its save fails.
void changeThroughMount(const Mount &mount) {
    EXPECT_TRUE(writeFile(mount.path("new"), "new file")) << strerror(errno);
    EXPECT_TRUE(writeFile(mount.path("a"), "rewritten")) << strerror(errno);
    EXPECT_EQ(0, unlink(mount.path("d/c").c_str())) << strerror(errno);
    EXPECT_EQ(0, rename(mount.path("d/b").c_str(), mount.path("moved").c_str())) << strerror(errno);
    EXPECT_EQ(0, mkdir(mount.path("made").c_str(), 0700)) << strerror(errno);
}

// The one line a host writes when the archive cannot be written.
void expectSaveFailureLine(const Mount &m, const std::string &archive) {
    const std::string err = m.hostErrors();
    EXPECT_EQ(1u, lineCount(err)) << err;
    EXPECT_EQ(0u,
              err.find(std::string(hostProgram()) + ": cannot save ZIP archive " + archive + ": "))
        << err;
}

// A file system that turned read-only, or filled up, before the unmount,
// after changes of every kind (removals and moves reach libzip at once):
// libzip cannot write its new archive beside the old one, and the old one
// must stay byte for byte, with nothing else left in its directory.
TEST_F(MountTest, SaveThatCannotBeWrittenLeavesTheArchive) {
    struct Case {
        const char *label;
        bool readOnly;    // the file system is made read-only before unmount
        size_t bigWrite;  // bytes written through the mount to fill it
    };
    const Case cases[] = {
        {"fs-read-only", true, 0},
        {"fs-full", false, 1 << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string fsDir = dir.file(c.label);
        SmallTmpfs fs(fsDir, 256 * 1024);
        if (!fs.mounted()) {
            if (geteuid() != 0) {
                ORVANE_REQUIREMENT_MISSING("mounting a tmpfs needs root");
            }
            GTEST_SKIP() << fs.error();
        }
        const std::string archive = fsDir + "/a.zip";
        writeSample(archive);
        const std::string before = readFileBytes(archive);

        Mount m(dir.path(), dir.file("mnt"));
        ASSERT_TRUE(m.start(archive, {}));
        changeThroughMount(m);
        if (c.bigWrite > 0) {
            EXPECT_TRUE(writeFile(m.path("big"), pseudoRandomBytes(c.bigWrite, 3)));
        }
        if (c.readOnly) {
            ASSERT_TRUE(fs.remount(true));
        }
        // The changes are lost: the host says so in its exit status.
        EXPECT_TRUE(m.unmount(1));
        expectSaveFailureLine(m, archive);
        EXPECT_TRUE(before == readFileBytes(archive)) << "the archive changed";
        EXPECT_EQ(std::set<std::string>{"a.zip"}, namesIn(fsDir));
    }
}

// The archive cut short under a mount: what was not loaded yet reads as
// EIO (never other bytes), the tree stays browsable, and the host ends. A
// read-write mount with a change cannot save, since entries it did not
// change are copied from the cut file: the file stays as the cut left it.
TEST_F(MountTest, ArchiveTruncatedWhileMounted) {
    for (bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only mount" : "read-write mount");
        const std::string archive = dir.file(readOnly ? "ro.zip" : "rw.zip");
        writeSample(archive);
        const std::string whole = readFileBytes(archive);

        Mount m(dir.path(), dir.file("mnt"));
        ASSERT_TRUE(m.start(
            archive, readOnly ? std::vector<std::string>{"-r"} : std::vector<std::string>{}));
        ASSERT_EQ(0, truncate(archive.c_str(), static_cast<off_t>(whole.size() / 2)));
        const std::string cut = readFileBytes(archive);

        EXPECT_EQ(4u, listTree(m.mountPoint()).size());
        for (const Contents &c : sampleContents()) {
            std::string got;
            if (readFile(m.path(c.name), got)) {
                EXPECT_TRUE(got == c.data) << c.name << ": other bytes than stored";
            } else {
                EXPECT_EQ(EIO, errno) << c.name << ": " << strerror(errno);
            }
        }
        if (!readOnly) {
            EXPECT_TRUE(writeFile(m.path("new"), "new")) << strerror(errno);
        }
        EXPECT_TRUE(m.unmount(readOnly ? 0 : 1));
        if (readOnly) {
            EXPECT_EQ("", m.hostErrors());
        } else {
            expectSaveFailureLine(m, archive);
        }
        EXPECT_TRUE(cut == readFileBytes(archive)) << "the archive was written";
    }
}

// Another archive moved over the path while mounted: the mount keeps
// reading the archive it opened, and a mount without changes never
// touches the file now at the path.
TEST_F(MountTest, ArchiveReplacedWhileMounted) {
    for (bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only mount" : "read-write mount");
        const std::string archive = dir.file("replaced.zip");
        writeSample(archive);
        ArchiveBuilder other;
        other.file("other", "another archive");
        other.write(dir.file("other.zip"));
        const std::string replacement = readFileBytes(dir.file("other.zip"));

        Mount m(dir.path(), dir.file("mnt"));
        ASSERT_TRUE(m.start(
            archive, readOnly ? std::vector<std::string>{"-r"} : std::vector<std::string>{}));
        ASSERT_EQ(0, rename(dir.file("other.zip").c_str(), archive.c_str()));

        for (const Contents &c : sampleContents()) {
            std::string got;
            EXPECT_TRUE(readFile(m.path(c.name), got)) << c.name << ": " << strerror(errno);
            EXPECT_TRUE(got == c.data) << c.name;
        }
        EXPECT_TRUE(m.unmount());
        EXPECT_TRUE(replacement == readFileBytes(archive)) << "the replacement was written over";
    }
}

// A damaged entry read through a read-write mount answers EIO; at unmount
// the other entries are saved with the changes, and the damaged one is
// carried over exactly as it was, damage included.
TEST_F(MountTest, DamagedEntryIsKeptAsItWasWhenTheRestIsSaved) {
    const std::string archive = dir.file("damaged.zip");
    const std::string good = pseudoRandomBytes(20000, 4);
    const std::string text(50000, 'x');
    ArchiveBuilder b;
    b.file("good", good).unixMode(0100644);
    b.file("bad", text).unixMode(0100644).deflate();
    b.file("other", "other").unixMode(0100644);
    b.write(archive);
    // Flip a byte in the middle of bad's compressed data.
    const ArchiveBuilder::LocalHeader bad = ArchiveBuilder::localHeader(archive, 1);
    const zip_uint64_t at = bad.dataOffset + bad.compressedSize / 2;
    const std::string original = readFileBytes(archive);
    patchBytes(archive, at, std::string(1, static_cast<char>(original[at] ^ 0x55)));
    const std::string damagedData =
        readFileBytes(archive).substr(bad.dataOffset, bad.compressedSize);

    ASSERT_TRUE(mount.start("damaged.zip", {}));
    std::string got;
    EXPECT_FALSE(readFile(mount.path("bad"), got));
    EXPECT_EQ(EIO, errno) << strerror(errno);
    ASSERT_TRUE(readFile(mount.path("good"), got)) << strerror(errno);
    EXPECT_TRUE(got == good);
    EXPECT_TRUE(writeFile(mount.path("other"), "changed")) << strerror(errno);
    EXPECT_TRUE(writeFile(mount.path("added"), "added")) << strerror(errno);
    EXPECT_TRUE(mount.unmount());

    std::string saved;
    EXPECT_TRUE(readEntry(archive, "good", saved));
    EXPECT_TRUE(saved == good);
    EXPECT_TRUE(readEntry(archive, "other", saved));
    EXPECT_EQ("changed", saved);
    EXPECT_TRUE(readEntry(archive, "added", saved));
    EXPECT_EQ("added", saved);
    EXPECT_FALSE(readEntry(archive, "bad", saved)) << "the damage went missing";

    int err = 0;
    zip_t *za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(nullptr, za);
    const zip_int64_t index = zip_name_locate(za, "bad", 0);
    ASSERT_GE(index, 0);
    zip_stat_t st;
    ASSERT_EQ(0, zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st));
    zip_discard(za);
    EXPECT_EQ(text.size(), st.size);
    EXPECT_EQ(bad.compressedSize, st.comp_size);
    const ArchiveBuilder::LocalHeader kept =
        ArchiveBuilder::localHeader(archive, static_cast<size_t>(index));
    EXPECT_TRUE(damagedData == readFileBytes(archive).substr(kept.dataOffset, kept.compressedSize))
        << "the damaged entry's data was not carried over as it was";
}

}  // namespace

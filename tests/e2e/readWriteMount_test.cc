// Read-write mounts end to end: files, links and FIFOs made and edited
// through orvane-mount with ordinary system calls, the archive written when
// the mount ends, and the result checked with Info-ZIP unzip, with libzip
// and by mounting it again read-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"

namespace {

const zip_uint16_t PKWARE_UNIX = 0x000d;
const zip_uint16_t NTFS = 0x000a;
const zip_uint16_t EXT_TIME = 0x5455;
const zip_uint16_t NEW_UNIX = 0x7875;

typedef std::vector<zip_uint16_t> Ids;
typedef std::vector<std::pair<zip_uint16_t, std::string>> Fields;

// Modes in these tests are exact: nothing of the test process's umask.
class NoUmask {
public:
    NoUmask() : saved_(umask(0)) {}
    ~NoUmask() { umask(saved_); }

private:
    mode_t saved_;
};

std::string errorText() { return strerror(errno); }

// Writes data into a new file of the given mode in pieces of `piece` bytes,
// the way a copying program does.
void createFile(const std::string &path, mode_t mode, const std::string &data,
                size_t piece = 64 * 1024) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_LE(0, fd) << path << ": " << errorText();
    for (size_t off = 0; off < data.size(); off += piece) {
        const size_t n = std::min(piece, data.size() - off);
        ASSERT_EQ(static_cast<ssize_t>(n), write(fd, data.data() + off, n))
            << path << " at " << off << ": " << errorText();
    }
    ASSERT_EQ(0, close(fd)) << path << ": " << errorText();
}

std::string readLink(const std::string &path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    if (n < 0) {
        ADD_FAILURE() << "readlink " << path << ": " << errorText();
        return "";
    }
    return std::string(buf, static_cast<size_t>(n));
}

// unzip's output and status; status 127 when unzip is missing.
ProcessResult unzip(const std::vector<std::string> &args, const std::string &workDir) {
    return runProgram("unzip", args, workDir);
}

// The extra fields of one entry in one header, through libzip.
Fields fieldsOf(zip_t *za, const char *name, zip_flags_t location) {
    Fields out;
    const zip_int64_t i = zip_name_locate(za, name, 0);
    EXPECT_GE(i, 0) << name;
    if (i < 0) {
        return out;
    }
    const zip_int16_t n = zip_file_extra_fields_count(za, i, location);
    EXPECT_GE(n, 0) << name;
    for (zip_int16_t k = 0; k < n; ++k) {
        zip_uint16_t id = 0;
        zip_uint16_t len = 0;
        const zip_uint8_t *d = zip_file_extra_field_get(za, i, k, &id, &len, location);
        if (d != nullptr) {
            out.emplace_back(id, std::string(reinterpret_cast<const char *>(d), len));
        }
    }
    return out;
}

// The IDs sorted: libzip merges equal fields of both headers, so it does
// not keep the local header's order.
Ids idsOf(zip_t *za, const char *name, zip_flags_t location) {
    Ids ids;
    for (const auto &f : fieldsOf(za, name, location)) {
        ids.push_back(f.first);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

Ids sorted(Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

zip_t *openZip(const std::string &path) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(nullptr, za) << path << ": libzip error " << err;
    return za;
}

struct NewFile {
    std::string name;
    mode_t mode;
    std::string contents;
};

class NewArchiveTest : public MountTest,
                       public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(NewArchiveTest, WhatIsMadeInAnEmptyMountComesBackFromTheArchive) {
    const NoUmask noUmask;
    const std::vector<NewFile> files = {
        {"size-0", 0644, ""},
        {"size-1", 0600, pseudoRandomBytes(1, 10)},
        {"size-4095", 0755, pseudoRandomBytes(4095, 11)},
        {"size-4096", 0640, pseudoRandomBytes(4096, 12)},
        {"size-4097", 0444, pseudoRandomBytes(4097, 13)},
        {"several-mib", 0664, pseudoRandomBytes(3 * 1024 * 1024 + 123, 14)},
    };
    const std::string target = "size-4096";
    ASSERT_TRUE(mount.start("new.zip", GetParam()));
    for (const NewFile &f : files) {
        createFile(mount.path(f.name), f.mode, f.contents);
    }
    ASSERT_EQ(0, symlink(target.c_str(), mount.path("link").c_str())) << errorText();
    ASSERT_EQ(0, mkfifo(mount.path("fifo").c_str(), 0620)) << errorText();
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());

    const ProcessResult test = unzip({"-t", "new.zip"}, dir.path());
    if (test.exitStatus == 127) {
        ORVANE_REQUIREMENT_MISSING("Info-ZIP unzip is not installed");
    }
    EXPECT_EQ(0, test.exitStatus) << test.out << test.err;
    const ProcessResult extract = unzip({"-q", "new.zip", "-d", "out"}, dir.path());
    ASSERT_EQ(0, extract.exitStatus) << extract.out << extract.err;
    for (const NewFile &f : files) {
        const std::string p = dir.file("out/" + f.name);
        struct stat st;
        ASSERT_EQ(0, lstat(p.c_str(), &st)) << f.name << ": " << errorText();
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f.name;
        EXPECT_EQ(f.mode, st.st_mode & 07777) << f.name;
        EXPECT_TRUE(readFileBytes(p) == f.contents) << f.name;
    }
    EXPECT_EQ(target, readLink(dir.file("out/link")));

    // The extra fields of the new entries: the creation time is known, so
    // NTFS times are there with and without -t, but never in a link's
    // central header; the FIFO keeps its type in a PKWARE field.
    zip_t *za = openZip(dir.file("new.zip"));
    ASSERT_NE(nullptr, za);
    struct Case {
        const char *name;
        Ids central;
        Ids local;
    };
    const Case cases[] = {
        {"size-4096", {EXT_TIME, NTFS, NEW_UNIX}, {EXT_TIME, NTFS, NEW_UNIX}},
        {"link", {EXT_TIME, NEW_UNIX}, {EXT_TIME, NTFS, NEW_UNIX}},
        {"fifo", {PKWARE_UNIX, EXT_TIME, NTFS, NEW_UNIX}, {PKWARE_UNIX, EXT_TIME, NTFS, NEW_UNIX}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sorted(c.central), idsOf(za, c.name, ZIP_FL_CENTRAL)) << c.name;
        EXPECT_EQ(sorted(c.local), idsOf(za, c.name, ZIP_FL_LOCAL)) << c.name;
    }
    EXPECT_EQ(static_cast<zip_int64_t>(files.size() + 2), zip_get_num_entries(za, 0));
    zip_discard(za);

    // Mounted again read-only, the tree is the one that was made.
    ASSERT_TRUE(mount.start("new.zip", {"-r"}));
    const std::map<std::string, struct stat> tree = listTree(mount.mountPoint());
    EXPECT_EQ(files.size() + 2, tree.size());
    for (const NewFile &f : files) {
        auto it = tree.find(f.name);
        ASSERT_NE(tree.end(), it) << f.name;
        EXPECT_EQ(S_IFREG | f.mode, it->second.st_mode) << f.name;
        EXPECT_EQ(static_cast<off_t>(f.contents.size()), it->second.st_size) << f.name;
        EXPECT_TRUE(readFileBytes(mount.path(f.name)) == f.contents) << f.name;
    }
    ASSERT_EQ(1u, tree.count("link"));
    EXPECT_EQ(static_cast<mode_t>(S_IFLNK | 0777), tree.at("link").st_mode);
    EXPECT_EQ(target, readLink(mount.path("link")));
    ASSERT_EQ(1u, tree.count("fifo"));
    EXPECT_EQ(static_cast<mode_t>(S_IFIFO | 0620), tree.at("fifo").st_mode);
    ASSERT_TRUE(mount.unmount());
}

INSTANTIATE_TEST_SUITE_P(Options, NewArchiveTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-t"}));

// The edits, done the same way on the mount and on plain files.
void editTree(const std::string &root) {
    {
        const int fd = open((root + "/append.txt").c_str(), O_WRONLY | O_APPEND);
        ASSERT_LE(0, fd) << errorText();
        const std::string more = "appended at the end\n";
        ASSERT_EQ(static_cast<ssize_t>(more.size()), write(fd, more.data(), more.size()));
        ASSERT_EQ(0, close(fd));
    }
    {
        const int fd = open((root + "/middle.bin").c_str(), O_WRONLY);
        ASSERT_LE(0, fd) << errorText();
        ASSERT_EQ(6, pwrite(fd, "MIDDLE", 6, 10000));
        ASSERT_EQ(0, close(fd));
    }
    {
        // Down, up again (the new bytes read as zeros), then past the old end.
        const int fd = open((root + "/resize.bin").c_str(), O_RDWR);
        ASSERT_LE(0, fd) << errorText();
        ASSERT_EQ(0, ftruncate(fd, 3000)) << errorText();
        ASSERT_EQ(0, ftruncate(fd, 8000)) << errorText();
        ASSERT_EQ(4, pwrite(fd, "PAST", 4, 12000));
        ASSERT_EQ(0, close(fd));
    }
    ASSERT_EQ(0, truncate((root + "/sub/shrunk").c_str(), 5)) << errorText();
    createFile(root + "/sub/added", 0640, pseudoRandomBytes(5000, 21), 1000);
}

void makeSourceTree(const std::string &root) {
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/sub").c_str(), 0750));
    std::string text;
    for (int i = 0; text.size() < 1000; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    createFile(root + "/append.txt", 0644, text);
    createFile(root + "/middle.bin", 0600, pseudoRandomBytes(20000, 22));
    createFile(root + "/resize.bin", 0640, pseudoRandomBytes(10000, 23));
    createFile(root + "/keep.txt", 0444, "never touched\n");
    createFile(root + "/sub/shrunk", 0644, pseudoRandomBytes(9000, 24));
}

// Regular files below root with their bytes and permission bits.
std::map<std::string, std::pair<std::string, mode_t>> filesBelow(const std::string &root) {
    std::map<std::string, std::pair<std::string, mode_t>> out;
    for (const auto &e : listTree(root)) {
        if (S_ISREG(e.second.st_mode)) {
            out[e.first] = {readFileBytes(root + "/" + e.first), e.second.st_mode & 07777};
        }
    }
    return out;
}

class InfoZipArchiveTest : public MountTest,
                           public ::testing::WithParamInterface<std::vector<std::string>> {
protected:
    // Makes src and the archive of it with Info-ZIP zip; false when zip is
    // missing.
    bool makeArchive() {
        makeSourceTree(dir.file("src"));
        const ProcessResult zip =
            runProgram("zip", {"-q", "-r", "../tree.zip", "."}, dir.file("src"));
        if (zip.exitStatus == 127) {
            return false;
        }
        EXPECT_EQ(0, zip.exitStatus) << zip.err;
        return true;
    }
};

TEST_P(InfoZipArchiveTest, EditsMatchTheSameEditsOnPlainFiles) {
    const NoUmask noUmask;
    if (!makeArchive()) {
        ORVANE_REQUIREMENT_MISSING("Info-ZIP zip is not installed");
    }
    Fields keepCentral, keepLocal;
    {
        zip_t *za = openZip(dir.file("tree.zip"));
        ASSERT_NE(nullptr, za);
        keepCentral = fieldsOf(za, "keep.txt", ZIP_FL_CENTRAL);
        keepLocal = fieldsOf(za, "keep.txt", ZIP_FL_LOCAL);
        zip_discard(za);
    }
    ASSERT_TRUE(mount.start("tree.zip", GetParam()));
    editTree(mount.mountPoint());
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());
    editTree(dir.file("src"));

    const ProcessResult extract = unzip({"-q", "tree.zip", "-d", "out"}, dir.path());
    if (extract.exitStatus == 127) {
        ORVANE_REQUIREMENT_MISSING("Info-ZIP unzip is not installed");
    }
    ASSERT_EQ(0, extract.exitStatus) << extract.out << extract.err;
    const auto expected = filesBelow(dir.file("src"));
    const auto extracted = filesBelow(dir.file("out"));
    EXPECT_EQ(6u, expected.size());
    for (const auto &e : expected) {
        auto it = extracted.find(e.first);
        ASSERT_NE(extracted.end(), it) << e.first;
        EXPECT_TRUE(e.second.first == it->second.first) << e.first << " differs";
        EXPECT_EQ(e.second.second, it->second.second) << e.first;
    }
    EXPECT_EQ(expected.size(), extracted.size());

    // Edited entries carry the library's fields, NTFS times only with -t,
    // since zip records no creation time; an untouched entry keeps zip's.
    const bool ntfs = !GetParam().empty();
    const Ids edited = ntfs ? sorted({EXT_TIME, NTFS, NEW_UNIX}) : sorted({EXT_TIME, NEW_UNIX});
    zip_t *za = openZip(dir.file("tree.zip"));
    ASSERT_NE(nullptr, za);
    for (const char *name : {"append.txt", "middle.bin", "resize.bin", "sub/shrunk"}) {
        EXPECT_EQ(edited, idsOf(za, name, ZIP_FL_CENTRAL)) << name;
        EXPECT_EQ(edited, idsOf(za, name, ZIP_FL_LOCAL)) << name;
    }
    // A new file's creation time is known.
    EXPECT_EQ(sorted({EXT_TIME, NTFS, NEW_UNIX}), idsOf(za, "sub/added", ZIP_FL_LOCAL));
    EXPECT_EQ(keepCentral, fieldsOf(za, "keep.txt", ZIP_FL_CENTRAL));
    EXPECT_EQ(keepLocal, fieldsOf(za, "keep.txt", ZIP_FL_LOCAL));
    zip_discard(za);
}

INSTANTIATE_TEST_SUITE_P(Options, InfoZipArchiveTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-t"}));

TEST_F(MountTest, AnUnchangedReadWriteMountLeavesTheArchiveAsItWas) {
    const NoUmask noUmask;
    makeSourceTree(dir.file("src"));
    const ProcessResult zip = runProgram("zip", {"-q", "-r", "../tree.zip", "."}, dir.file("src"));
    if (zip.exitStatus == 127) {
        ORVANE_REQUIREMENT_MISSING("Info-ZIP zip is not installed");
    }
    ASSERT_EQ(0, zip.exitStatus) << zip.err;
    const std::string archive = dir.file("tree.zip");
    const std::string before = readFileBytes(archive);
    struct stat stBefore;
    ASSERT_EQ(0, stat(archive.c_str(), &stBefore));

    ASSERT_TRUE(mount.start("tree.zip", {}));
    // Listing and reading everything changes nothing that is stored.
    EXPECT_TRUE(filesBelow(dir.file("src")) == filesBelow(mount.mountPoint()));
    ASSERT_TRUE(mount.unmount());

    struct stat stAfter;
    ASSERT_EQ(0, stat(archive.c_str(), &stAfter));
    EXPECT_TRUE(before == readFileBytes(archive));
    EXPECT_EQ(stBefore.st_ino, stAfter.st_ino);
    EXPECT_EQ(stBefore.st_mtim.tv_sec, stAfter.st_mtim.tv_sec);
    EXPECT_EQ(stBefore.st_mtim.tv_nsec, stAfter.st_mtim.tv_nsec);

    // A path without an archive that receives no entry leaves no file.
    ASSERT_TRUE(mount.start("none.zip", {}));
    EXPECT_EQ(0u, listTree(mount.mountPoint()).size());
    ASSERT_TRUE(mount.unmount());
    EXPECT_NE(0, access(dir.file("none.zip").c_str(), F_OK));
}

// FUSE calls destroy only after its INIT; when the mount itself fails, the
// host frees the mount object: the sanitizer build reports a leak otherwise.
// Nothing was changed, so nothing is written.
TEST(HostMountFailure, FreesTheMountAndLeavesTheArchive) {
    TempDir dir;
    ArchiveBuilder().file("f", "f").write(dir.file("present.zip"));
    const std::string before = readFileBytes(dir.file("present.zip"));
    for (const char *archive : {"present.zip", "missing.zip"}) {
        const ProcessResult r =
            runProgram(hostProgram(), {"-f", archive, dir.file("no-such-directory")}, dir.path());
        EXPECT_EQ(1, r.exitStatus) << archive << ": " << r.err;
        EXPECT_NE("", r.err) << archive;
        EXPECT_EQ(std::string::npos, r.err.find("Sanitizer")) << archive << ": " << r.err;
    }
    EXPECT_TRUE(before == readFileBytes(dir.file("present.zip")));
    EXPECT_NE(0, access(dir.file("missing.zip").c_str(), F_OK));
}

}  // namespace

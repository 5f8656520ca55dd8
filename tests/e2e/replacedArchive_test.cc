// The new archive that a save puts in the old one's place: it carries the
// old one's rights (the access ACL exactly, none where the old had none
// though the directory's default ACL gave it one, the user.* attributes),
// takes the name only from the file that the mount holds (in a sticky
// directory, another user's file that took the name meanwhile stays, and
// the mount's archive is kept beside it), is made under a name that fits
// whatever the archive's name, and keeps what precedes the first entry of a
// self-extracting archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveEntries.h"
#include "tests/support/posixAcl.h"

namespace {

std::string errorText() { return strerror(errno); }

// An attribute of the file at path, or "<none>".
std::string attributeOf(const std::string &path, const char *name) {
    char value[4096];
    const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof(value));
    if (n < 0) {
        EXPECT_EQ(ENODATA, errno) << path << " " << name;
        return "<none>";
    }
    return std::string(value, static_cast<size_t>(n));
}

int openForReading(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return 0;
}

int makeFile(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        return errno;
    }
    const bool written =
        write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return written ? 0 : EIO;
}

int removeFile(const std::string &path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

class ReplacedArchiveTest : public MountTest {
protected:
    // Lets other users reach what the test makes in its directory.
    void openUp() { ASSERT_EQ(0, chmod(dir.path().c_str(), 0755)) << errorText(); }
};

// Root's archive of group nogroup, with the ACL group::--- user:1000:rw-
// (mask rw-): the mode's group bits say rw-, but nogroup may do nothing. A
// save must leave it so, or any user of nogroup reads and writes it
// afterwards. An archive without ACL in a directory whose default ACL names
// a user gets no ACL from the save.
TEST_F(ReplacedArchiveTest, TheNewArchiveCarriesTheOldOnesRights) {
    if (geteuid() != 0) {
        ORVANE_REQUIREMENT_MISSING("giving an archive to group nogroup needs root");
    }
    ASSERT_NO_FATAL_FAILURE(openUp());
    const User user = nobody();
    const std::string archive = dir.file("a.zip");
    writeTwoFileArchive(archive);
    ASSERT_EQ(0, chown(archive.c_str(), 0, user.gid)) << errorText();
    const std::string acl = posixAcl({{ACL_TAG_USER_OBJ, 6},
                                      {ACL_TAG_USER, 6, 1000},
                                      {ACL_TAG_GROUP_OBJ, 0},
                                      {ACL_TAG_MASK, 6},
                                      {ACL_TAG_OTHER, 0}});
    if (setxattr(archive.c_str(), POSIX_ACL_ACCESS, acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "this file system keeps no ACLs: " << errorText();
    }
    const std::string origin = "made by the nightly build";
    ASSERT_EQ(0, setxattr(archive.c_str(), "user.origin", origin.data(), origin.size(), 0))
        << errorText();
    ASSERT_EQ(EACCES, asUser(user, [&] { return openForReading(archive); }));

    const std::string inheriting = dir.file("inheriting");
    ASSERT_EQ(0, mkdir(inheriting.c_str(), 0755));
    const std::string inherited = posixAcl({{ACL_TAG_USER_OBJ, 7},
                                            {ACL_TAG_USER, 7, user.uid},
                                            {ACL_TAG_GROUP_OBJ, 5},
                                            {ACL_TAG_MASK, 7},
                                            {ACL_TAG_OTHER, 5}});
    const std::string plain = inheriting + "/b.zip";
    writeTwoFileArchive(plain);
    ASSERT_EQ(0, chmod(plain.c_str(), 0640));
    ASSERT_EQ(
        0, setxattr(inheriting.c_str(), POSIX_ACL_DEFAULT, inherited.data(), inherited.size(), 0))
        << errorText();

    for (const std::string &path : {archive, plain}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(mount.start(path, {}));
        writeFileBytes(mount.path("g"), "changed");
        ASSERT_TRUE(mount.unmount());
        EXPECT_EQ("", mount.hostErrors());
        std::string got;
        EXPECT_TRUE(readEntry(path, "g", got));
        EXPECT_EQ("changed", got);
    }

    struct stat st;
    ASSERT_EQ(0, lstat(archive.c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(user.gid, st.st_gid);
    EXPECT_TRUE(acl == attributeOf(archive, POSIX_ACL_ACCESS)) << "the ACL changed";
    EXPECT_EQ(origin, attributeOf(archive, "user.origin"));
    EXPECT_EQ(EACCES, asUser(user, [&] { return openForReading(archive); }));

    ASSERT_EQ(0, lstat(plain.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ("<none>", attributeOf(plain, POSIX_ACL_ACCESS));
    EXPECT_EQ(EACCES, asUser(user, [&] { return openForReading(plain); }));
}

// In a sticky directory, a user's archive is mounted read-write by root;
// the user removes it, and another user makes a file of that name, which
// the first cannot remove. The save replaces nothing: the other user's
// file stays, the mount's archive is kept beside it under the name that
// the one line gives, and the host exits with 1.
TEST_F(ReplacedArchiveTest, AnotherUsersFileThatTookTheNameStays) {
    if (geteuid() != 0) {
        ORVANE_REQUIREMENT_MISSING("acting as two other users needs root");
    }
    ASSERT_NO_FATAL_FAILURE(openUp());
    const User user = nobody();
    const User other{12345, 12345};
    const std::string shared = dir.file("shared");
    ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    const std::string report = shared + "/report.zip";
    writeTwoFileArchive(report);
    ASSERT_EQ(0, chown(report.c_str(), user.uid, user.gid)) << errorText();

    ASSERT_TRUE(mount.start(report, {}));
    writeFileBytes(mount.path("g"), "changed");
    ASSERT_EQ(0, asUser(user, [&] { return removeFile(report); }));
    ASSERT_EQ(0, asUser(other, [&] { return makeFile(report, "theirs"); }));
    ASSERT_EQ(EPERM, asUser(user, [&] { return removeFile(report); }));
    ASSERT_TRUE(mount.unmount(1));

    struct stat st;
    ASSERT_EQ(0, lstat(report.c_str(), &st));
    EXPECT_EQ(other.uid, st.st_uid);
    EXPECT_EQ("theirs", readFileBytes(report));
    const std::set<std::string> names = namesIn(shared);
    ASSERT_EQ(2u, names.size());
    std::string kept;
    for (const std::string &name : names) {
        if (name != "report.zip") {
            kept = shared + "/" + name;
        }
    }
    EXPECT_EQ(std::string(hostProgram()) + ": cannot save ZIP archive " + report +
                  ": another file has taken its name; the archive of this mount is kept as " +
                  kept + "\n",
              mount.hostErrors());
    std::string got;
    EXPECT_TRUE(readEntry(kept, "g", got));
    EXPECT_EQ("changed", got);
    ASSERT_EQ(0, lstat(kept.c_str(), &st));
    EXPECT_EQ(user.uid, st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

// The save's new file is named after the archive; an archive whose name
// takes (nearly) all 255 bytes of a directory entry saves all the same.
TEST_F(ReplacedArchiveTest, AnArchiveWhoseNameFillsADirectoryEntrySaves) {
    const std::string archives = dir.file("archives");
    ASSERT_EQ(0, mkdir(archives.c_str(), 0755));
    for (size_t length : {249u, 255u}) {
        SCOPED_TRACE(length);
        const std::string archive = archives + "/" + std::string(length - 4, 'n') + ".zip";
        // libzip by name cannot write it there either.
        writeTwoFileArchive(archives + "/short.zip");
        ASSERT_EQ(0, rename((archives + "/short.zip").c_str(), archive.c_str()));
        ASSERT_TRUE(mount.start(archive, {}));
        writeFileBytes(mount.path("g"), "changed");
        ASSERT_TRUE(mount.unmount());
        EXPECT_EQ("", mount.hostErrors());
        std::string got;
        EXPECT_TRUE(readEntry(archive, "g", got));
        EXPECT_EQ("changed", got);
        EXPECT_EQ(1u, namesIn(archives).size()) << "a file was left beside the archive";
        ASSERT_EQ(0, unlink(archive.c_str()));
    }
}

// A self-extracting archive: a stub before the first entry, the offsets
// adjusted with `zip -A`. A save keeps the stub and every entry before the
// first changed one byte for byte, and the archive still tests whole.
TEST_F(ReplacedArchiveTest, ASelfExtractingArchiveKeepsItsStub) {
    for (const char *program : {"zip", "unzip"}) {
        if (!programInPath(program)) {
            ORVANE_REQUIREMENT_MISSING(std::string(program) + " is not installed");
        }
    }
    const std::string work = dir.file("work");
    ASSERT_EQ(0, mkdir(work.c_str(), 0755));
    writeFileBytes(work + "/a", "first entry\n");
    writeFileBytes(work + "/b", std::string(100000, 'b'));
    writeFileBytes(work + "/z", "last entry\n");
    ProcessResult r = runProgram("zip", {"-q", "-X", "plain.zip", "a", "b", "z"}, work);
    ASSERT_EQ(0, r.exitStatus) << r.err;
    const std::string stub = "#!/bin/sh\necho 'this archive extracts itself'\nexit 0\n";
    const std::string archive = work + "/sfx.zip";
    writeFileBytes(archive, stub + readFileBytes(work + "/plain.zip"));
    r = runProgram("zip", {"-q", "-A", "sfx.zip"}, work);
    ASSERT_EQ(0, r.exitStatus) << r.err;
    const std::string before = readFileBytes(archive);
    // The last entry's local header: the third after the stub.
    size_t last = stub.size();
    for (int i = 0; i < 2; ++i) {
        last = before.find("PK\x03\x04", last + 1);
        ASSERT_NE(std::string::npos, last);
    }
    ASSERT_EQ(0u, before.compare(last + 30, 1, "z")) << "not the last entry's header";

    ASSERT_TRUE(mount.start(archive, {}));
    const int fd = open(mount.path("z").c_str(), O_WRONLY | O_APPEND);
    ASSERT_LE(0, fd) << errorText();
    ASSERT_EQ(6, write(fd, "added\n", 6));
    ASSERT_EQ(0, close(fd));
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());

    const std::string after = readFileBytes(archive);
    EXPECT_EQ(0, after.compare(0, last, before, 0, last)) << "the front was written anew";
    r = runProgram("unzip", {"-tq", "sfx.zip"}, work);
    EXPECT_EQ(0, r.exitStatus) << r.out << r.err;
    std::string got;
    EXPECT_TRUE(readEntry(archive, "z", got));
    EXPECT_EQ("last entry\nadded\n", got);
}

}  // namespace

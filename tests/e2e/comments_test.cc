// Entry and archive comments as the extended attribute "user.comment"
// through a live mount: the system calls with their flags and size limits,
// and the attr tools setfattr and getfattr.
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"

namespace {

// The one name the mount accepts; user.other and user.comment2 are refused with ENOTSUP below.
const char COMMENT[] = "user.comment";
// A NUL inside and bytes that are no UTF-8.
const std::string ODD_BYTES("a\0b\xff\xfe\x80\xc3(", 8);

const std::string NO_COMMENT = "<errno " + std::to_string(ENODATA) + ">";

// What listxattr hands out for path.
std::string attributeList(const std::string &path) {
    // The only name ever listed is "user.comment" with its NUL, 13 bytes, so 256 is ample; a
    // longer list would fail with ERANGE and be reported.
    char buf[256];
    const ssize_t n = listxattr(path.c_str(), buf, sizeof(buf));
    if (n < 0) {
        ADD_FAILURE() << "listxattr " << path << ": " << strerror(errno);
        return "";
    }
    // Each listed name ends in a NUL, which the result keeps; an empty string means no attribute.
    return std::string(buf, static_cast<size_t>(n));
}

// Expects setxattr to fail with the given errno.
void expectSetFails(const std::string &path, const char *name, const std::string &value, int flags,
                    int error) {
    EXPECT_NE(0, setxattr(path.c_str(), name, value.data(), value.size(), flags))
        << path << " " << name;
    // The size is in the message because the ENOSPC case differs from the others only by the
    // value's length.
    EXPECT_EQ(error, errno) << path << " " << name << " size " << value.size();
}

class CommentsMountTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        // HasFatalFailure covers an ASSERT that failed inside MountTest::SetUp, after which there
        // is no mount to build on.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ArchiveBuilder b;
        b.dir("d/").unixMode(040755);
        // A comment with a NUL and bytes that are no UTF-8, so byte-for-byte round trips are
        // tested; plain and d get no comment.
        b.file("d/f", "f").unixMode(0100644).comment(ODD_BYTES);
        b.file("plain", "p").unixMode(0100644);
        b.archiveComment("the archive");
        b.write(dir.file("a.zip"));
        // Read-write, so the tests may set and remove comments; each test unmounts on its own.
        ASSERT_TRUE(mount.start("a.zip", {}));
    }
};

TEST_F(CommentsMountTest, CommentsFromTheArchive) {
    EXPECT_EQ("the archive", commentAt(mount.mountPoint()));
    EXPECT_EQ(ODD_BYTES, commentAt(mount.path("d/f")));
    EXPECT_EQ(NO_COMMENT, commentAt(mount.path("plain")));
    EXPECT_EQ(NO_COMMENT, commentAt(mount.path("d")));
    // 13 bytes: the 12-character name and the NUL that ends it.
    EXPECT_EQ(std::string("user.comment\0", 13), attributeList(mount.path("d/f")));
    EXPECT_EQ(std::string("user.comment\0", 13), attributeList(mount.mountPoint()));
    EXPECT_EQ("", attributeList(mount.path("plain")));
    EXPECT_TRUE(mount.unmount());
}

TEST_F(CommentsMountTest, SetReplaceAndRemove) {
    struct Case {
        const char *path;  // "" is the mount's root
        std::string value;
        int flags;
    };
    // The cases run in order and build on each other. XATTR_CREATE on plain succeeds only because
    // plain has no comment yet. The empty value with XATTR_REPLACE then needs that comment, and an
    // empty comment is still listed. 65535 bytes is the largest size accepted; 65536 fails below.
    const Case cases[] = {
        {"plain", ODD_BYTES, XATTR_CREATE},
        {"plain", "", XATTR_REPLACE},
        {"d", "a directory", 0},
        {"d/f", "replaced", XATTR_REPLACE},
        {"", "new archive comment", XATTR_REPLACE},
        {"plain", std::string(65535, '\x9c'), 0},
    };
    for (const Case &c : cases) {
        const std::string path = mount.path(c.path);
        ASSERT_EQ(0, setxattr(path.c_str(), COMMENT, c.value.data(), c.value.size(), c.flags))
            << c.path << ": " << strerror(errno);
        EXPECT_TRUE(c.value == commentAt(path)) << c.path;
        EXPECT_EQ(std::string("user.comment\0", 13), attributeList(path)) << c.path;
    }

    // The flags, the size limit and the one name.
    expectSetFails(mount.path("d"), COMMENT, "x", XATTR_CREATE, EEXIST);
    expectSetFails(mount.path("d"), COMMENT, "x", XATTR_CREATE | XATTR_REPLACE, EEXIST);
    ASSERT_EQ(0, removexattr(mount.path("d").c_str(), COMMENT)) << strerror(errno);
    EXPECT_EQ(NO_COMMENT, commentAt(mount.path("d")));
    EXPECT_EQ("", attributeList(mount.path("d")));
    // Once the comment is removed, replacing it and removing it again both fail with ENODATA.
    expectSetFails(mount.path("d"), COMMENT, "x", XATTR_REPLACE, ENODATA);
    expectSetFails(mount.path("d"), COMMENT, std::string(65536, 'x'), 0, ENOSPC);
    expectSetFails(mount.path("d"), "user.other", "x", 0, ENOTSUP);
    expectSetFails(mount.path("d"), "user.comment2", "x", 0, ENOTSUP);
    EXPECT_EQ(NO_COMMENT, commentAt(mount.path("d")));
    EXPECT_NE(0, removexattr(mount.path("d").c_str(), COMMENT));
    EXPECT_EQ(ENODATA, errno);

    // A buffer one byte short.
    char small[7];
    // d/f holds the 8 bytes of ODD_BYTES and its name list needs 13, so 7 bytes is too small for
    // both.
    EXPECT_EQ(-1, getxattr(mount.path("d/f").c_str(), COMMENT, small, sizeof(small)));
    EXPECT_EQ(ERANGE, errno);
    EXPECT_EQ(-1, listxattr(mount.path("d/f").c_str(), small, sizeof(small)));
    EXPECT_EQ(ERANGE, errno);
    EXPECT_TRUE(mount.unmount());
}

TEST_F(CommentsMountTest, AttrTools) {
    // setfattr takes a value in hex; getfattr gives it back the same way.
    const ProcessResult set =
        runProgram("setfattr", {"-n", COMMENT, "-v", "0x6100ff62", "mnt/plain"}, dir.path());
    // 127 is what runProgram reports when the program cannot be run, as for a missing one.
    if (set.exitStatus == 127) {
        ORVANE_REQUIREMENT_MISSING("the attr tools are not installed");
    }
    ASSERT_EQ(0, set.exitStatus) << set.err;
    EXPECT_EQ(std::string("a\0\xff"
                          "b",
                          4),
              commentAt(mount.path("plain")));

    const ProcessResult get =
        runProgram("getfattr", {"-e", "hex", "-n", COMMENT, "mnt/plain", "mnt"}, dir.path());
    ASSERT_EQ(0, get.exitStatus) << get.err;
    // The root's value is the hex form of the archive comment set in SetUp.
    EXPECT_EQ(
        "# file: mnt/plain\nuser.comment=0x6100ff62\n\n"
        "# file: mnt\nuser.comment=0x7468652061726368697665\n\n",
        get.out);
    // A dump lists the one attribute of every node that has it.
    const ProcessResult dump =
        runProgram("getfattr", {"-R", "-d", "-e", "text", "mnt"}, dir.path());
    ASSERT_EQ(0, dump.exitStatus) << dump.err;
    EXPECT_NE(std::string::npos, dump.out.find("# file: mnt/plain\n")) << dump.out;
    EXPECT_NE(std::string::npos, dump.out.find("# file: mnt/d/f\n")) << dump.out;
    // d has no comment, so the dump, which lists only nodes with attributes, leaves it out.
    EXPECT_EQ(std::string::npos, dump.out.find("# file: mnt/d\n")) << dump.out;

    const ProcessResult removed = runProgram("setfattr", {"-x", COMMENT, "mnt/plain"}, dir.path());
    EXPECT_EQ(0, removed.exitStatus) << removed.err;
    EXPECT_EQ(NO_COMMENT, commentAt(mount.path("plain")));
    EXPECT_TRUE(mount.unmount());
}

TEST_F(CommentsMountTest, CommentsReachTheArchive) {
    struct Case {
        const char *path;  // "" is the mount's root
        std::string value;
    };
    // The largest accepted size, made of bytes that are no UTF-8.
    const std::string longest(65535, '\xb1');
    const Case cases[] = {
        {"plain", "a comment for plain"},
        {"d", "a comment for d"},
        {"d/f", ODD_BYTES},
        {"", "the new archive comment"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0,
                  setxattr(mount.path(c.path).c_str(), COMMENT, c.value.data(), c.value.size(), 0))
            << c.path << ": " << strerror(errno);
    }
    ASSERT_TRUE(mount.unmount());

    // The archive written at unmount is read with Info-ZIP tools, apart from the mount's own
    // reader.
    const ProcessResult archiveComment = runProgram("unzip", {"-z", "a.zip"}, dir.path());
    if (archiveComment.exitStatus == 127) {
        ORVANE_REQUIREMENT_MISSING("Info-ZIP unzip is not installed");
    }
    EXPECT_EQ(0, archiveComment.exitStatus) << archiveComment.err;
    EXPECT_NE(std::string::npos, archiveComment.out.find("the new archive comment"))
        << archiveComment.out;
    // zipinfo -v prints entry comments; the binary ODD_BYTES comment of d/f is checked after the
    // remount instead.
    const ProcessResult info = runProgram("zipinfo", {"-v", "a.zip"}, dir.path());
    EXPECT_EQ(0, info.exitStatus) << info.err;
    EXPECT_NE(std::string::npos, info.out.find("a comment for plain")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("a comment for d")) << info.out;

    // Again, with the longest comment there is, and one removed.
    ASSERT_TRUE(mount.start("a.zip", {}));
    for (const Case &c : cases) {
        // Every comment comes back byte for byte after the save, including the NUL inside
        // ODD_BYTES.
        EXPECT_TRUE(c.value == commentAt(mount.path(c.path))) << c.path;
    }
    ASSERT_EQ(0, setxattr(mount.path("plain").c_str(), COMMENT, longest.data(), longest.size(),
                          XATTR_REPLACE))
        << strerror(errno);
    ASSERT_EQ(0, removexattr(mount.path("d").c_str(), COMMENT)) << strerror(errno);
    ASSERT_TRUE(mount.unmount());

    // Read-only, so the final checks cannot change the archive.
    ASSERT_TRUE(mount.start("a.zip", {"-r"}));
    EXPECT_TRUE(longest == commentAt(mount.path("plain")));
    EXPECT_EQ(NO_COMMENT, commentAt(mount.path("d")));
    EXPECT_EQ(ODD_BYTES, commentAt(mount.path("d/f")));
    EXPECT_EQ("the new archive comment", commentAt(mount.mountPoint()));
    EXPECT_EQ("", attributeList(mount.path("d")));
    EXPECT_TRUE(mount.unmount());
}

}  // namespace

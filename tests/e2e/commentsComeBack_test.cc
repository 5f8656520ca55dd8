// Comments set on a read-write mount that would not come back from the
// archive: an archive comment that is not text (a NUL, Latin-1 bytes,
// control bytes) and a comment whose first byte is 0 are refused with
// EINVAL when they are set, and the old comment is still there after a
// remount; a UTF-8 archive comment is kept.
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"

namespace {

const char COMMENT[] = "user.comment";
const std::string OLD_ARCHIVE_COMMENT = "the old archive comment";
const std::string OLD_ENTRY_COMMENT = "the old entry comment";

class CommentsComeBackTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ArchiveBuilder b;
        b.file("f", "f").unixMode(0100644).comment(OLD_ENTRY_COMMENT);
        b.archiveComment(OLD_ARCHIVE_COMMENT);
        b.write(dir.file("a.zip"));
        ASSERT_TRUE(mount.start("a.zip", {}));
    }
};

TEST_F(CommentsComeBackTest, CommentsThatWouldBeLostAreRefused) {
    struct Case {
        const char *what;
        const char *path;  // "" is the mount's root
        std::string value;
    };
    const Case cases[] = {
        {"a NUL", "", std::string("before\0after", 12)},
        {"Latin-1", "", "caf\xe9 cr\xe8me"},
        {"control bytes", "", "ring\x07\x1b[0m"},
        {"a leading NUL", "", std::string("\0text", 5)},
        {"a leading NUL on an entry", "f", std::string("\0text", 5)},
    };
    for (const Case &c : cases) {
        const std::string path = mount.path(c.path);
        errno = 0;
        EXPECT_EQ(-1, setxattr(path.c_str(), COMMENT, c.value.data(), c.value.size(), 0)) << c.what;
        EXPECT_EQ(EINVAL, errno) << c.what;
        EXPECT_EQ(OLD_ARCHIVE_COMMENT, commentAt(mount.mountPoint())) << c.what;
        EXPECT_EQ(OLD_ENTRY_COMMENT, commentAt(mount.path("f"))) << c.what;
    }
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());

    ASSERT_TRUE(mount.start("a.zip", {}));
    EXPECT_EQ(OLD_ARCHIVE_COMMENT, commentAt(mount.mountPoint()));
    EXPECT_EQ(OLD_ENTRY_COMMENT, commentAt(mount.path("f")));
    EXPECT_TRUE(mount.unmount());
}

TEST_F(CommentsComeBackTest, AUtf8ArchiveCommentIsKept) {
    const std::string utf8 = "caf\xc3\xa9 cr\xc3\xa8me \xe2\x82\xac \xf0\x9f\x98\x80";
    ASSERT_EQ(0, setxattr(mount.mountPoint().c_str(), COMMENT, utf8.data(), utf8.size(), 0))
        << strerror(errno);
    EXPECT_EQ(utf8, commentAt(mount.mountPoint()));
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());

    ASSERT_TRUE(mount.start("a.zip", {}));
    EXPECT_EQ(utf8, commentAt(mount.mountPoint()));
    EXPECT_TRUE(mount.unmount());
}

}  // namespace

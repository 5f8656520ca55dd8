// Comments that would not come back from the archive, set through
// setxattr called directly: an archive comment that libzip does not take
// for text, and any comment whose first byte is 0, are refused with -EINVAL
// and the old comment stays; every other comment is kept and read back,
// byte for byte, from the archive file after the next mount.
#include "fsops/orvane.h"

#include <sys/xattr.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

const char COMMENT[] = "user.comment";
const std::string OLD_ARCHIVE_COMMENT = "the old archive comment";
const std::string OLD_ENTRY_COMMENT = "the old entry comment";

// The comment of a node as getxattr hands it out, or "<none>".
std::string commentOf(const char *path) {
    const int length = orvane_getxattr(path, COMMENT, nullptr, 0);
    if (length < 0) {
        EXPECT_EQ(-ENODATA, length) << path;
        return "<none>";
    }
    std::string value(static_cast<size_t>(length), '\0');
    EXPECT_EQ(length, orvane_getxattr(path, COMMENT, &value[0], value.size())) << path;
    return value;
}

class RefusedCommentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ArchiveBuilder b;
        b.file("commented", "c").unixMode(0100644).comment(OLD_ENTRY_COMMENT);
        b.file("plain", "p").unixMode(0100644);
        b.archiveComment(OLD_ARCHIVE_COMMENT);
        b.write(tmp.file("a.zip"));
        ASSERT_NO_FATAL_FAILURE(mount());
    }
    void TearDown() override { unmount(); }

    void mount() {
        data = initOrvane("refusedComments_test", tmp.file("a.zip").c_str(), false, false);
        ASSERT_NE(nullptr, data);
        context.reset(new RequestContext(data));
    }
    // Saves every change into the archive file, as the end of a mount does.
    void unmount() {
        context.reset();
        if (data != nullptr) {
            orvane_destroy(data);
            data = nullptr;
        }
    }
    void remount() {
        unmount();
        mount();
    }
    FileNode *node(const char *path) const { return data->find(path); }

    TempDir tmp;
    OrvaneData *data = nullptr;
    std::unique_ptr<RequestContext> context;
};

struct Refused {
    const char *what;
    const char *path;
    std::string value;
    int flags;
    int result;
};

TEST_F(RefusedCommentsTest, CommentsThatWouldNotComeBackAreRefused) {
    const std::vector<Refused> cases = {
        // libzip stores an archive comment only as ASCII or UTF-8 text.
        {"NUL inside", "/", std::string("a\0b", 3), 0, -EINVAL},
        {"Latin-1", "/", "caf\xe9", 0, -EINVAL},
        {"Latin-1 alone", "/", "\xe9", XATTR_REPLACE, -EINVAL},
        {"a bell", "/", "ring\x07", 0, -EINVAL},
        {"an escape", "/", "\x1b[1mbold", 0, -EINVAL},
        {"a cut UTF-8 sequence", "/", "caf\xc3", 0, -EINVAL},
        {"a stray continuation byte", "/", "\x80x", 0, -EINVAL},
        // A first byte 0 reads back as no comment.
        {"leading NUL", "/", std::string("\0abc", 4), 0, -EINVAL},
        {"a lone NUL", "/", std::string("\0", 1), 0, -EINVAL},
        {"leading NUL, entry", "/commented", std::string("\0abc", 4), 0, -EINVAL},
        {"a lone NUL, entry", "/plain", std::string("\0", 1), 0, -EINVAL},
        {"leading NUL then Latin-1, entry", "/plain", std::string("\0\xe9", 2), 0, -EINVAL},
        // The flags still answer first.
        {"create over a comment", "/", "\xe9", XATTR_CREATE, -EEXIST},
        {"replace without a comment", "/plain", std::string("\0", 1), XATTR_REPLACE, -ENODATA},
        {"too long", "/", std::string(65536, '\xe9'), 0, -ENOSPC},
    };
    for (const Refused &c : cases) {
        EXPECT_EQ(c.result,
                  orvane_setxattr(c.path, COMMENT, c.value.data(), c.value.size(), c.flags))
            << c.what;
        EXPECT_EQ(OLD_ARCHIVE_COMMENT, commentOf("/")) << c.what;
        EXPECT_EQ(OLD_ENTRY_COMMENT, commentOf("/commented")) << c.what;
        EXPECT_EQ("<none>", commentOf("/plain")) << c.what;
        for (const char *path : {"", "commented", "plain"}) {
            EXPECT_FALSE(node(path)->isCommentChanged()) << c.what << ": " << path;
        }
    }

    remount();
    EXPECT_EQ(OLD_ARCHIVE_COMMENT, commentOf("/"));
    EXPECT_EQ(OLD_ENTRY_COMMENT, commentOf("/commented"));
    EXPECT_EQ("<none>", commentOf("/plain"));
}

TEST_F(RefusedCommentsTest, KeptCommentsComeBack) {
    struct Case {
        const char *what;
        const char *path;
        std::string value;
    };
    const Case cases[] = {
        {"ASCII", "/", "plain text, 7 bits"},
        {"tabs and line ends", "/", "one\ttwo\r\nthree\n"},
        {"UTF-8", "/", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"the longest", "/", std::string(65535, 'w')},
        // An entry comment is any bytes that do not start with 0.
        {"NUL inside, entry", "/commented", std::string("a\0b", 3)},
        {"Latin-1, entry", "/plain", "caf\xe9"},
        {"control bytes, entry", "/plain", "\x01\x02\x7f"},
        {"trailing NUL, entry", "/commented", std::string("\xff\0", 2)},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, orvane_setxattr(c.path, COMMENT, c.value.data(), c.value.size(), 0)) << c.what;
        EXPECT_TRUE(c.value == commentOf(c.path)) << c.what;
        remount();
        EXPECT_TRUE(c.value == commentOf(c.path)) << c.what;
    }
}

// Removing a comment, and a comment of no bytes, on the archive: both leave
// the archive without one.
TEST_F(RefusedCommentsTest, NoBytesOnTheArchive) {
    struct Case {
        const char *what;
        const char *value;
        bool shownUntilUnmount;
    };
    const Case cases[] = {
        {"removed", nullptr, false},
        {"empty", "", true},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, orvane_setxattr("/", COMMENT, OLD_ARCHIVE_COMMENT.data(),
                                     OLD_ARCHIVE_COMMENT.size(), 0))
            << c.what;
        ASSERT_EQ(0, orvane_setxattr("/", COMMENT, c.value, 0, 0)) << c.what;
        EXPECT_EQ(c.shownUntilUnmount ? "" : "<none>", commentOf("/")) << c.what;
        remount();
        EXPECT_EQ("<none>", commentOf("/")) << c.what;
    }
}

}  // namespace

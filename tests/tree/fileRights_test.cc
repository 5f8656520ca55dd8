// The rights that a save's new archive takes over from the old file: an
// access ACL exactly (and none where the old file had none, though the
// directory's default ACL gave the new file one), the user.* extended
// attributes, the set-ID bits only where the owner and group could be
// given too; and where the ACL cannot be carried, a file never open to
// more than the old one was.
#include "tree/fileRights.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/posixAcl.h"
#include "tests/support/systemCallFaults.h"
#include "tests/support/tempDir.h"

namespace {

const char *const ACCESS_ACL = POSIX_ACL_ACCESS;
const char *const DEFAULT_ACL = POSIX_ACL_DEFAULT;
constexpr uint16_t USER_OBJ = ACL_TAG_USER_OBJ, USER = ACL_TAG_USER, GROUP_OBJ = ACL_TAG_GROUP_OBJ,
                   MASK = ACL_TAG_MASK, OTHER = ACL_TAG_OTHER;
constexpr uint32_t NO_ID = 0xFFFFFFFF;

// The value of an attribute, or "<none>".
std::string attribute(int fd, const char *name) {
    char value[4096];
    const ssize_t n = fgetxattr(fd, name, value, sizeof(value));
    if (n < 0) {
        EXPECT_EQ(ENODATA, errno) << name;
        return "<none>";
    }
    return std::string(value, static_cast<size_t>(n));
}

class FileRightsTest : public ::testing::Test {
protected:
    void TearDown() override { stopFailingCalls(); }

    // Makes a file in dir with mode 0600 (as a save makes its new file).
    int make(const std::string &path) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
        return fd;
    }
    // Whether this file system keeps ACLs; the test is skipped where not.
    bool keepsAcls(int fd) {
        const std::string minimal =
            posixAcl({{USER_OBJ, 6, NO_ID}, {GROUP_OBJ, 4, NO_ID}, {OTHER, 4, NO_ID}});
        return fsetxattr(fd, ACCESS_ACL, minimal.data(), minimal.size(), 0) == 0;
    }

    TempDir tmp;
};

// The old file: root's, group 65534, ACL group::--- and user:1000:rw- with
// the mask rw-; so the mode's group bits (the mask) say rw- though the
// owning group may do nothing. The new file gets that very ACL.
TEST_F(FileRightsTest, TheAccessAclIsCarriedExactly) {
    const int old = make(tmp.file("old"));
    if (!keepsAcls(old)) {
        GTEST_SKIP() << "the file system keeps no ACLs";
    }
    const std::string acl = posixAcl({{USER_OBJ, 6, NO_ID},
                                      {USER, 6, 1000},
                                      {GROUP_OBJ, 0, NO_ID},
                                      {MASK, 6, NO_ID},
                                      {OTHER, 0, NO_ID}});
    ASSERT_EQ(0, fsetxattr(old, ACCESS_ACL, acl.data(), acl.size(), 0)) << strerror(errno);
    if (geteuid() == 0) {
        ASSERT_EQ(0, fchown(old, 0, 65534));
    }
    struct stat st;
    ASSERT_EQ(0, fstat(old, &st));
    ASSERT_EQ(0660u, st.st_mode & 07777);

    const int made = make(tmp.file("new"));
    EXPECT_TRUE(carryRights(old, st, made).empty());
    struct stat now;
    ASSERT_EQ(0, fstat(made, &now));
    EXPECT_EQ(0660u, now.st_mode & 07777);
    EXPECT_EQ(st.st_gid, now.st_gid);
    EXPECT_TRUE(acl == attribute(made, ACCESS_ACL));
    close(made);
    close(old);
}

// A directory's default ACL gives a new file an access ACL of its own; the
// old file had none, so the new one keeps none.
TEST_F(FileRightsTest, AnAclInheritedFromTheDirectoryIsRemoved) {
    const std::string dir = tmp.file("d");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    const int old = make(dir + "/old");
    ASSERT_EQ(0, fchmod(old, 0640));
    const std::string inherited = posixAcl({{USER_OBJ, 7, NO_ID},
                                            {USER, 6, 1000},
                                            {GROUP_OBJ, 5, NO_ID},
                                            {MASK, 7, NO_ID},
                                            {OTHER, 5, NO_ID}});
    if (setxattr(dir.c_str(), DEFAULT_ACL, inherited.data(), inherited.size(), 0) != 0) {
        GTEST_SKIP() << "the file system keeps no ACLs: " << strerror(errno);
    }
    const int made = make(dir + "/new");
    ASSERT_NE("<none>", attribute(made, ACCESS_ACL)) << "nothing inherited to remove";
    struct stat st;
    ASSERT_EQ(0, fstat(old, &st));
    EXPECT_TRUE(carryRights(old, st, made).empty());
    EXPECT_EQ("<none>", attribute(made, ACCESS_ACL));
    struct stat now;
    ASSERT_EQ(0, fstat(made, &now));
    EXPECT_EQ(0640u, now.st_mode & 07777);
    close(made);
    close(old);
}

TEST_F(FileRightsTest, UserAttributesAreCarried) {
    const int old = make(tmp.file("old"));
    const std::map<std::string, std::string> attributes = {
        {"user.comment", "archive of 2026"},
        {"user.empty", ""},
        {"user.binary", std::string("\0\1\xff", 3)},
    };
    for (const auto &a : attributes) {
        if (fsetxattr(old, a.first.c_str(), a.second.data(), a.second.size(), 0) != 0) {
            GTEST_SKIP() << "the file system keeps no user attributes: " << strerror(errno);
        }
    }
    ASSERT_EQ(0, fchmod(old, 0444));
    struct stat st;
    ASSERT_EQ(0, fstat(old, &st));
    const int made = make(tmp.file("new"));
    EXPECT_TRUE(carryRights(old, st, made).empty());
    for (const auto &a : attributes) {
        EXPECT_TRUE(a.second == attribute(made, a.first.c_str())) << a.first;
    }
    struct stat now;
    ASSERT_EQ(0, fstat(made, &now));
    EXPECT_EQ(0444u, now.st_mode & 07777);
    close(made);
    close(old);
}

// A user saves an archive that belongs to root and has set-ID bits, in a
// directory of the user's: the new file stays the user's, so it must not
// carry them, as `cp -p` drops them.
TEST_F(FileRightsTest, SetIdBitsGoWhereTheOwnerCannotBeGiven) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    const uid_t user = 12345;
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
    const std::string dir = tmp.file("home");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, chown(dir.c_str(), user, user));
    const std::string oldPath = dir + "/old";
    const int old = make(oldPath);
    ASSERT_EQ(0, fchmod(old, 06755));
    close(old);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 10 and more: the child could not act; else the mode's bits that
        // went wrong.
        if (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) {
            _exit(10);
        }
        const int from = open(oldPath.c_str(), O_RDONLY | O_CLOEXEC);
        const int to = open((dir + "/new").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        struct stat st;
        if (from < 0 || to < 0 || fstat(from, &st) != 0) {
            _exit(11);
        }
        const std::vector<RightsProblem> problems = carryRights(from, st, to);
        struct stat now;
        if (problems.size() != 1 || problems[0].what != "the owner" || problems[0].error != EPERM ||
            fstat(to, &now) != 0) {
            _exit(12);
        }
        _exit(static_cast<int>((now.st_mode & 07777) ^ 0755) & 0xff ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10: no user; 11: no file; 12: problems; 1: mode";
    struct stat now;
    ASSERT_EQ(0, lstat((dir + "/new").c_str(), &now));
    EXPECT_EQ(0755u, now.st_mode & 07777);
    EXPECT_EQ(user, now.st_uid);
}

// Where the access ACL cannot be set on the new file, it keeps none, and
// the owning group gets no more than the ACL's entry for it gave (named
// users and groups nothing): narrower than before, never wider.
TEST_F(FileRightsTest, AnAclThatCannotBeCarriedLeavesTheFileNoWider) {
    struct Case {
        uint16_t groupEntry;
        uint16_t mask;
        mode_t expected;
    };
    const Case cases[] = {
        {4, 6, 0640},
        {0, 6, 0600},
        {7, 5, 0650},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.groupEntry) + " masked by " + std::to_string(c.mask));
        const int old = make(tmp.file("old"));
        if (!keepsAcls(old)) {
            GTEST_SKIP() << "the file system keeps no ACLs";
        }
        const std::string acl = posixAcl({{USER_OBJ, 6, NO_ID},
                                          {USER, 7, 1000},
                                          {GROUP_OBJ, c.groupEntry, NO_ID},
                                          {MASK, c.mask, NO_ID},
                                          {OTHER, 0, NO_ID}});
        ASSERT_EQ(0, fsetxattr(old, ACCESS_ACL, acl.data(), acl.size(), 0));
        struct stat st;
        ASSERT_EQ(0, fstat(old, &st));

        const std::string path = tmp.file("new");
        const int made = make(path);
        failCall(FaultyCall::Fsetxattr, path, false, EOPNOTSUPP, ACCESS_ACL);
        const std::vector<RightsProblem> problems = carryRights(old, st, made);
        EXPECT_EQ(1, failedCalls());
        stopFailingCalls();
        ASSERT_EQ(1u, problems.size());
        EXPECT_EQ("the access ACL", problems[0].what);
        EXPECT_EQ(EOPNOTSUPP, problems[0].error);
        EXPECT_TRUE(problems[0].narrowed);
        struct stat now;
        ASSERT_EQ(0, fstat(made, &now));
        EXPECT_EQ(c.expected, now.st_mode & 07777);
        EXPECT_EQ("<none>", attribute(made, ACCESS_ACL));
        close(made);
        close(old);
        ASSERT_EQ(0, unlink(path.c_str()));
        ASSERT_EQ(0, unlink(tmp.file("old").c_str()));
    }
}

}  // namespace

// A mount that root opens to other users (-o allow_other): what another user
// makes there is that user's, in the mount and in the archive, so that in a
// sticky directory they may remove it again.
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"

namespace {

std::string errorText() { return strerror(errno); }

int makeLink(const std::string &target, const std::string &path) {
    return symlink(target.c_str(), path.c_str()) == 0 ? 0 : errno;
}

int removeLink(const std::string &path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

class SharedMountTest : public MountTest {};

TEST_F(SharedMountTest, AnotherUsersSymlinkIsTheirs) {
    if (geteuid() != 0) {
        ORVANE_REQUIREMENT_MISSING("a mount open to other users, acting as another, needs root");
    }
    const User user = nobody();
    const User stranger{4321, 4321};
    {
        ArchiveBuilder b;
        b.dir("tmp/").unixMode(041777);
        b.write(dir.file("a.zip"));
    }
    // The other users must reach the mount point in the test's directory.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755)) << errorText();
    ASSERT_TRUE(mount.start("a.zip", {"-o", "allow_other"}));

    const std::string gone = mount.path("tmp/gone");
    ASSERT_EQ(0, asUser(user, [&] { return makeLink("target", gone); }));
    struct stat st;
    ASSERT_EQ(0, lstat(gone.c_str(), &st)) << errorText();
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(user.uid, st.st_uid);
    EXPECT_EQ(user.gid, st.st_gid);
    // The sticky directory keeps it from anyone else, and lets its owner
    // remove it.
    EXPECT_EQ(EPERM, asUser(stranger, [&] { return removeLink(gone); }));
    EXPECT_EQ(0, asUser(user, [&] { return removeLink(gone); }));
    EXPECT_NE(0, lstat(gone.c_str(), &st));

    const std::string kept = mount.path("tmp/kept");
    ASSERT_EQ(0, asUser(user, [&] { return makeLink("../kept-target", kept); }));
    ASSERT_TRUE(mount.unmount());

    // The archive keeps the owner.
    ASSERT_TRUE(mount.start("a.zip", {"-r"}));
    EXPECT_EQ(std::set<std::string>{"kept"}, namesIn(mount.path("tmp")));
    ASSERT_EQ(0, lstat(kept.c_str(), &st)) << errorText();
    EXPECT_EQ(static_cast<mode_t>(S_IFLNK | 0777), st.st_mode);
    EXPECT_EQ(user.uid, st.st_uid);
    EXPECT_EQ(user.gid, st.st_gid);
    char target[64] = {};
    ASSERT_EQ(14, readlink(kept.c_str(), target, sizeof(target) - 1)) << errorText();
    EXPECT_STREQ("../kept-target", target);
    EXPECT_TRUE(mount.unmount());
}

}  // namespace

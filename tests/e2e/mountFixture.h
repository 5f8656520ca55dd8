// A test fixture for one mount: its own work directory with an empty mount
// point "mnt", and helpers to list and compare trees. Skips the test when
// FUSE cannot be used here, or fails it in strict form (E2E_STRICT_VARIABLE).
#ifndef ORVANE_TESTS_E2E_MOUNTFIXTURE_H_
#define ORVANE_TESTS_E2E_MOUNTFIXTURE_H_

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "tests/e2e/hostProcess.h"
#include "tests/support/tempDir.h"

class MountTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Declared first, so the work directory is removed only after the mount
    // inside it has ended.
    TempDir dir;
    Mount mount{dir.path(), dir.file("mnt")};
};

// Every path below root (relative, without a leading '/'), with its lstat,
// not following symbolic links; fails the test on an error.
std::map<std::string, struct stat> listTree(const std::string &root);

// The names in a directory in the order readdir gives them, "." and ".."
// included.
std::vector<std::string> listDirectory(const std::string &path);

// An archive at path with two regular files: "f" ("old") and "g"
// ("untouched"), mode 0644.
void writeTwoFileArchive(const std::string &path);

// The comment of path (its "user.comment"), or "<errno N>" when getxattr
// fails.
std::string commentAt(const std::string &path);

// Runs the host with args and the mount point, for a read-write mount that
// is to be refused before it mounts anything. Without -f, so that one that
// mounts after all goes into the background instead of holding the test
// up; what it mounted is detached again, and the test fails.
ProcessResult runRefused(std::vector<std::string> args, const std::string &mountPoint,
                         const std::string &workDir);

// The line of a refused archive `given`, as the host prints it.
std::string openFailure(const std::string &given, const std::string &reason);

// A user other than root, for archives and directories that belong to
// someone else.
struct User {
    uid_t uid;
    gid_t gid;
};

// nobody, or 65534 where no such user is named.
User nobody();

// What a child answers when it could not become the user.
constexpr int NOT_BECOME = 255;

// Runs action in a child that has become user (no supplementary groups; real,
// effective and saved IDs the user's) and returns what action returned: 0,
// or the errno of the call that failed. NOT_BECOME when the IDs could not be
// changed, -1 when the child did not exit.
int asUser(const User &user, const std::function<int()> &action);

// n bytes from a fixed generator: the same for the same seed.
std::string pseudoRandomBytes(size_t n, unsigned seed);

#endif  // ORVANE_TESTS_E2E_MOUNTFIXTURE_H_

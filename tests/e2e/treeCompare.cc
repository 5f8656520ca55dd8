/*
 * Checks that two directory trees match, using listTree to collect each tree into a map from
 * relative path to its lstat-style record. The sorted path lists are compared first. Then each
 * path found in both trees is checked for mode, owner and group, for modification time as the
 * TreeComparison asks, and for contents, link target or device number depending on its type. Each
 * difference is a non-fatal gtest failure, so one call reports all of them.
 */
#include "tests/e2e/treeCompare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/tempDir.h"

namespace {

// readlink does not add a terminating NUL, so the string is built from the returned length n. On
// failure it records a test failure and returns an empty string, so the caller's comparison goes
// on.
std::string linkTarget(const std::string &path) {
    std::vector<char> buf(4096);
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
        ADD_FAILURE() << "readlink " << path << ": " << strerror(errno);
        return "";
    }
    return std::string(buf.data(), static_cast<size_t>(n));
}

// Counts whole units of resolutionNs so that differences finer than the resolution vanish. For
// example, with 100, 5 s + 250 ns gives 5 * 10000000 + 2 = 50000002. The caller never passes 0,
// because timed is false then.
long long ticks(const struct timespec &t, long resolutionNs) {
    return static_cast<long long>(t.tv_sec) * (1000000000 / resolutionNs) +
           t.tv_nsec / resolutionNs;
}

}  // namespace

void expectSameTree(const std::string &expectedRoot, const std::string &actualRoot,
                    const TreeComparison &how) {
    // Both trees are read before any check. std::map orders the keys, so the two path vectors come
    // out sorted and can be compared directly.
    const std::map<std::string, struct stat> expected = listTree(expectedRoot);
    const std::map<std::string, struct stat> actual = listTree(actualRoot);
    std::vector<std::string> expectedPaths, actualPaths;
    for (const auto &e : expected) {
        expectedPaths.push_back(e.first);
    }
    for (const auto &e : actual) {
        actualPaths.push_back(e.first);
    }
    // A missing or extra name gives one failure that prints both lists. The loop below then checks
    // only the paths present in both trees.
    EXPECT_EQ(expectedPaths, actualPaths) << expectedRoot << " against " << actualRoot;

    for (const auto &e : expected) {
        const std::string &path = e.first;
        const auto found = actual.find(path);
        if (found == actual.end()) {
            continue;
        }
        const struct stat &want = e.second;
        const struct stat &got = found->second;
        EXPECT_EQ(want.st_mode, got.st_mode)
            << path << std::oct << " modes " << want.st_mode << " " << got.st_mode;
        EXPECT_EQ(want.st_uid, got.st_uid) << path;
        EXPECT_EQ(want.st_gid, got.st_gid) << path;
        // With the defaults (whole seconds, directories and links included), every node is timed.
        // Setting directoryTimes to false skips directories, and linkTimes to false skips symbolic
        // links. Both checks go by the expected node's type.
        const bool timed = how.mtimeResolutionNs != 0 &&
                           (how.directoryTimes || !S_ISDIR(want.st_mode)) &&
                           (how.linkTimes || !S_ISLNK(want.st_mode));
        if (timed) {
            EXPECT_EQ(ticks(want.st_mtim, how.mtimeResolutionNs),
                      ticks(got.st_mtim, how.mtimeResolutionNs))
                << path << ": modification times " << want.st_mtim.tv_sec << "."
                << want.st_mtim.tv_nsec << " and " << got.st_mtim.tv_sec << "."
                << got.st_mtim.tv_nsec;
        }
        // Size and contents are compared only when both nodes are regular files. A type mismatch
        // has already failed the mode check above.
        if (S_ISREG(want.st_mode) && S_ISREG(got.st_mode)) {
            EXPECT_EQ(want.st_size, got.st_size) << path;
            // Compared by equality first: a mismatch would print every byte.
            EXPECT_TRUE(readFileBytes(expectedRoot + "/" + path) ==
                        readFileBytes(actualRoot + "/" + path))
                << path << ": contents differ";
        } else if (S_ISLNK(want.st_mode) && S_ISLNK(got.st_mode)) {
            EXPECT_EQ(linkTarget(expectedRoot + "/" + path), linkTarget(actualRoot + "/" + path))
                << path;
        } else if (S_ISCHR(want.st_mode) || S_ISBLK(want.st_mode)) {
            EXPECT_EQ(want.st_rdev, got.st_rdev) << path;
        }
    }
}

// Compares two directory trees as a user of a mount would: the same names,
// and for each node the same type and mode, owner and group, contents,
// symbolic-link target and device number, and optionally the same
// modification times. Symbolic links are not followed.
#ifndef ORVANE_TESTS_E2E_TREECOMPARE_H_
#define ORVANE_TESTS_E2E_TREECOMPARE_H_

#include <string>

struct TreeComparison {
    // How much of the modification time must agree: 1000000000 compares
    // whole seconds, 100 the hundred-nanosecond ticks of NTFS times, 0
    // skips the times.
    long mtimeResolutionNs = 1000000000;
    // A directory's time follows the entries made and removed in it on most
    // file systems, which the archive does not record.
    bool directoryTimes = true;
    // Some extractors set no times on symbolic links.
    bool linkTimes = true;
};

// Adds a test failure, naming the path, for every difference between the
// tree below expectedRoot and the one below actualRoot (the roots
// themselves are not compared).
void expectSameTree(const std::string &expectedRoot, const std::string &actualRoot,
                    const TreeComparison &how = TreeComparison());

#endif  // ORVANE_TESTS_E2E_TREECOMPARE_H_

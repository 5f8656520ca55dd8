// Test-only seam into ArchiveFile: a function that lock calls between
// opening the file at the path and locking it, where another mount's save
// may rename a new archive over the path.
#ifndef ORVANE_TESTS_TREE_ARCHIVEFILETESTACCESS_H_
#define ORVANE_TESTS_TREE_ARCHIVEFILETESTACCESS_H_

#include <string>

#include "tree/archiveFile.h"

class ArchiveFileTestAccess {
public:
    // nullptr removes it.
    static void setBeforeLock(void (*hook)(const std::string &path)) {
        ArchiveFile::beforeLockForTesting = hook;
    }
};

// For its lifetime, lock calls hook between the open and the flock.
class BeforeLock {
public:
    explicit BeforeLock(void (*hook)(const std::string &path)) {
        ArchiveFileTestAccess::setBeforeLock(hook);
    }
    BeforeLock(const BeforeLock &) = delete;
    BeforeLock &operator=(const BeforeLock &) = delete;
    ~BeforeLock() { ArchiveFileTestAccess::setBeforeLock(nullptr); }
};

#endif  // ORVANE_TESTS_TREE_ARCHIVEFILETESTACCESS_H_

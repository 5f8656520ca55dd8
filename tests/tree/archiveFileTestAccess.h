// Test-only seams into ArchiveFile: a function that lock calls between
// opening the file at the path and locking it, where another mount's save
// may rename a new archive over the path; one that it calls once it holds
// the file, before libzip reads anything, where another user may put some
// other file at the path; and one that a save calls between its look at
// the path and its rename, where the file there may change once more.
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
    static void setAfterLock(void (*hook)(const std::string &path)) {
        ArchiveFile::afterLockForTesting = hook;
    }
    static void setBeforePlace(void (*hook)(const std::string &path)) {
        ArchiveFile::beforePlaceForTesting = hook;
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

// For its lifetime, lock calls hook once it holds the file.
class AfterLock {
public:
    explicit AfterLock(void (*hook)(const std::string &path)) {
        ArchiveFileTestAccess::setAfterLock(hook);
    }
    AfterLock(const AfterLock &) = delete;
    AfterLock &operator=(const AfterLock &) = delete;
    ~AfterLock() { ArchiveFileTestAccess::setAfterLock(nullptr); }
};

// For its lifetime, a save calls hook between its look at the archive's
// name and the rename.
class BeforePlace {
public:
    explicit BeforePlace(void (*hook)(const std::string &path)) {
        ArchiveFileTestAccess::setBeforePlace(hook);
    }
    BeforePlace(const BeforePlace &) = delete;
    BeforePlace &operator=(const BeforePlace &) = delete;
    ~BeforePlace() { ArchiveFileTestAccess::setBeforePlace(nullptr); }
};

#endif  // ORVANE_TESTS_TREE_ARCHIVEFILETESTACCESS_H_

// A small tmpfs mounted for one test, for faults of the file system that
// holds an archive (full, or turned read-only under a mount), or as another
// file system's mount that a host must leave alone. Detached when
// the object goes, however the test ended, also while a file in it is open.
// Mounting needs root; error() says why it could not be had.
#ifndef ORVANE_TESTS_E2E_SMALLTMPFS_H_
#define ORVANE_TESTS_E2E_SMALLTMPFS_H_

#include <gtest/gtest.h>

#include <string>

class SmallTmpfs {
public:
    // Makes the directory dir and mounts a tmpfs of `bytes` bytes on it.
    // Without makeDirectory, dir exists, and the tmpfs goes over whatever
    // is mounted there.
    SmallTmpfs(const std::string &dir, size_t bytes, bool makeDirectory = true);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    bool mounted() const { return mounted_; }
    // Why it is not mounted; empty when it is.
    const std::string &error() const { return error_; }
    // Remounts it read-only, or writable again.
    ::testing::AssertionResult remount(bool readOnly);

private:
    std::string dir_;
    bool mounted_ = false;
    std::string error_;
};

#endif  // ORVANE_TESTS_E2E_SMALLTMPFS_H_

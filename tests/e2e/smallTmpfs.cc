/*
 * Mounts a size-limited tmpfs with mount(2) in the constructor and records in error_ why mkdir or
 * mount failed. The destructor detaches it only when mounted_ was set. remount() reapplies the
 * same flags, with or without MS_RDONLY.
 */
#include "tests/e2e/smallTmpfs.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr unsigned long MOUNT_FLAGS = MS_NOSUID | MS_NODEV;

}  // namespace

SmallTmpfs::SmallTmpfs(const std::string &dir, size_t bytes, bool makeDirectory) : dir_(dir) {
    if (makeDirectory && mkdir(dir.c_str(), 0755) != 0) {
        error_ = std::string("mkdir: ") + strerror(errno);
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", MOUNT_FLAGS, options.c_str()) != 0) {
        error_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
    if (mounted_) {
        // MNT_DETACH lets the detach succeed even while a file in it is still open.
        umount2(dir_.c_str(), MNT_DETACH);
    }
}

::testing::AssertionResult SmallTmpfs::remount(bool readOnly) {
    const unsigned long flags = MS_REMOUNT | MOUNT_FLAGS | (readOnly ? MS_RDONLY : 0);
    if (mount(nullptr, dir_.c_str(), nullptr, flags, nullptr) != 0) {
        return ::testing::AssertionFailure() << "remount " << dir_ << ": " << strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

// The mount that root's host makes, found again at its end wherever its
// path leads by then. Unmounting by path looks the path up again and follows
// links: a user who owns a directory above the mount point can rename it
// away and put a link in its place, and root would detach whatever the link
// leads to (another user's mount, /proc) while its own mount stays. So the
// mount point directory is opened once, before the mount, and mount(2) and
// umount2(2) reach it through /proc/self/fd/N, which leads to that very
// directory whatever its path has become (the kernel's umount lookup then
// goes down to the topmost mount on it). The descriptor holds the directory
// under the mount, not the mounted root, so it keeps no one else's unmount
// (fusermount -u) from succeeding. fusermount, which libfuse runs to mount
// for -o auto_unmount, cannot mount on such a path; it gets the mount
// point's path, and the mount is then looked for on the held directory all
// the same.
//
// Between the mount and the detach the mount is known by its ID in
// /proc/self/mountinfo. It is recorded before the FUSE loop runs: nothing
// inside the new mount may be looked at then, since a request that the
// not yet running loop would have to answer would hang the host.
#ifndef ORVANE_HOST_OWNMOUNT_H_
#define ORVANE_HOST_OWNMOUNT_H_

#include <string>

class OwnMount {
public:
    enum class HoldResult { Held, NotADirectory, Unreachable };

    OwnMount() = default;
    // Closes the held directory; the mount, if any, stays.
    ~OwnMount();
    OwnMount(const OwnMount &) = delete;
    OwnMount &operator=(const OwnMount &) = delete;

    // Opens mountPoint, following links as mount(8) does, and holds it when
    // it is a directory. Unreachable leaves errno as open(2) set it.
    HoldResult hold(const char *mountPoint);
    bool held() const { return fd_ >= 0; }

    // "/proc/self/fd/N" for the held directory; empty while none is held.
    // Valid as long as the object.
    const char *heldPath() const { return heldPath_; }

    // Records the FUSE mount just made on the held directory. Call before
    // the loop runs. False, with the reason in failure, when /proc cannot
    // be read or no such mount is there.
    bool record(std::string &failure);

    // Detaches the recorded mount lazily, after checking in mountinfo that
    // it is still the mount on the held directory and that nothing is
    // mounted over it. True when it was detached or is no longer mounted at
    // all; false, with the reason in failure, when it is left mounted.
    bool detach(std::string &failure);

private:
    int fd_ = -1;
    char heldPath_[32] = "";
    // The mount that holds the held directory, and the recorded mount with
    // its device: mount IDs are reused once free, and a device number too,
    // but not both while the recorded mount's file system lives on.
    long parentId_ = -1;
    long mountId_ = -1;
    std::string device_;
};

#endif  // ORVANE_HOST_OWNMOUNT_H_

// The file behind a read-write mount. libzip writes a new archive beside
// the old one and renames it over the path it was given, so that path must
// name the archive itself (not a symbolic link to it) and sit in a
// directory that can take a new file; the new file gets libzip's owner and
// no one else's; and nothing stops two mounts from each writing their own
// version, the later one silently replacing the earlier. This class finds
// the real path, checks its directory, holds an advisory lock on the
// archive for the mount's life and gives the new file the old one's owner,
// group and mode.
//
// Every operation that can fail returns 0 or an errno value; none throws
// but for std::bad_alloc where said.
//
// Threads: none; used from one thread.
#ifndef ORVANE_TREE_ARCHIVEFILE_H_
#define ORVANE_TREE_ARCHIVEFILE_H_

#include <string>

#include <sys/types.h>

class ArchiveFile {
public:
    // Nothing known: no lock is held, no owner is given back and the path is
    // not watched. The state of an archive opened without resolve and lock.
    ArchiveFile() = default;
    // Moving hands the lock over; the source is left as if default-made.
    ArchiveFile(ArchiveFile &&other) noexcept;
    ArchiveFile &operator=(ArchiveFile &&other) noexcept;
    ArchiveFile(const ArchiveFile &) = delete;
    ArchiveFile &operator=(const ArchiveFile &) = delete;
    // Releases the lock.
    ~ArchiveFile();

    // The absolute path with no symbolic link in it of the file that
    // `given` names: realpath when something is there; else (nothing there,
    // or a link that leads to nothing) the real path of the directory in
    // which the last link leads, plus the name it gives, which is where a
    // new archive is to be made. Returns an errno value when neither can be
    // had (ENOENT for a missing directory). Throws std::bad_alloc.
    int resolve(const char *given);
    // "" until resolve succeeded.
    const std::string &path() const { return path_; }

    // 0 when the resolved path's directory can take a new file (write and
    // search rights, not on a read-only file system, not immutable), else
    // the errno value that says why not. REQUIRES: resolve succeeded.
    int checkDirectory() const;

    // Takes an exclusive advisory lock (flock, which belongs to the open
    // file description and so survives the fork into the background) on the
    // file at the resolved path and notes its owner, group and mode. A path
    // that holds no file has nothing to lock: returns 0 and watches the path
    // instead (see appeared). Returns EWOULDBLOCK when another open file
    // description holds a lock, else the errno value of a failed open or
    // fstat; a file system that keeps no flock locks gives 0 without one.
    // REQUIRES: resolve succeeded; called once.
    int lock();

    // Whether a file turned up at the watched path since lock found none:
    // someone else made an archive there, which writing ours would replace.
    // False when no path is watched.
    bool appeared() const;

    // After libzip wrote the new file: gives it the owner, group and
    // permission bits that the locked file had. 0 when there was nothing to
    // do (no locked file, or no file any more, since libzip removes an
    // archive left without entries) or it worked; else the errno value.
    int restoreOwner() const;

    // Releases the lock; call only once the archive is closed, since the
    // lock is what keeps another mount from opening the old file meanwhile.
    void unlock();

private:
    std::string path_;
    int fd_ = -1;
    bool watched_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    mode_t mode_ = 0;
};

#endif  // ORVANE_TREE_ARCHIVEFILE_H_

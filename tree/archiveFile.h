// The file behind a read-write mount. libzip writes a new archive beside
// the old one and renames it over the path it was given, so that path must
// name the archive itself (not a symbolic link to it) and sit in a
// directory that lets a new file be made and renamed over the archive; the
// new file gets libzip's owner and no one else's; and nothing stops two
// mounts from each writing their own version, the later one silently
// replacing the earlier. This class finds the real path, checks its
// directory and the archive's inode flags, holds an advisory lock on the
// archive for the mount's life (making an empty file first where there is
// none yet, so that a second mount finds something locked) and gives the
// new file the old one's owner, group and mode.
//
// Every operation that can fail returns 0 or an errno value, or where said
// null or a reason text; none throws but for std::bad_alloc where said.
//
// Threads: none; used from one thread.
#ifndef ORVANE_TREE_ARCHIVEFILE_H_
#define ORVANE_TREE_ARCHIVEFILE_H_

#include <string>

#include <sys/types.h>

class ArchiveFileTestAccess;

class ArchiveFile {
public:
    // Nothing known: no lock is held, no file was made and no owner is
    // given back. The state of an archive opened without resolve and lock.
    ArchiveFile() = default;
    // Moving hands the lock and the made file over; the source is left as
    // if default-made.
    ArchiveFile(ArchiveFile &&other) noexcept;
    ArchiveFile &operator=(ArchiveFile &&other) noexcept;
    ArchiveFile(const ArchiveFile &) = delete;
    ArchiveFile &operator=(const ArchiveFile &) = delete;
    // unlock.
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

    // Why no new file could be renamed over the archive, as the inode flags
    // of the file at the resolved path and of its directory say: "the
    // archive is immutable", "the archive is append-only", "its directory
    // is append-only" (or immutable); null when neither is, also when the
    // file system keeps no such flags or they cannot be read (nothing
    // there, no read right). Opens nothing through a symbolic link and
    // waits for nothing (a FIFO at the path). REQUIRES: resolve succeeded.
    const char *renameBlocker() const;

    // Takes an exclusive advisory lock (flock, which belongs to the open
    // file description and so survives the fork into the background) on the
    // file at the resolved path and notes its owner, group and mode. Where
    // there is no file yet, makes an empty one exclusively (mode 0666 less
    // the umask, as libzip would), locked before it appears at the path
    // where the file system allows; one that someone else made first is
    // locked as theirs. Once locked, the path must still name
    // the locked file (a save that renamed a new archive over it in between
    // leaves the lock on a file no one opens again); else it starts over, a
    // bounded number of times, and then answers EAGAIN rather than mount
    // unlocked. Returns EWOULDBLOCK when another open file description holds
    // a lock, else the errno value of a failed open, fstat or stat; a file
    // system that keeps no flock locks gives 0 without one.
    // REQUIRES: resolve succeeded; called once.
    int lock();

    // Whether lock made the file: it is empty, and libzip must be told to
    // take it for a new archive (libzip refuses an empty file otherwise).
    bool created() const { return created_; }

    // Whether the file that lock made at the path of a new archive is no
    // longer there as made: another file took its place, or someone wrote
    // into it. Writing ours would replace theirs. False when lock made no
    // file, and when nothing is at the path any more.
    bool appeared() const;

    // After libzip wrote the new file: gives it the owner, group and
    // permission bits that the locked file had, through a descriptor of the
    // file at the path opened without following a link, and only when that
    // is a regular file with one link owned by this process's effective
    // user, as the file that libzip just wrote is. Null when there was
    // nothing to do (no locked file, or no file any more, since libzip
    // removes an archive left without entries) or it worked; else why the
    // owner was not given back (the file at the path is another one, which
    // is left untouched, or the errno text of what failed).
    const char *restoreOwner() const;

    // Releases the lock; call only once the archive is closed, since the
    // lock is what keeps another mount from opening the old file meanwhile.
    // A file that lock made and that is still at the path, still empty, is
    // removed first: the mount ended without an archive (also when it
    // failed before its end).
    void unlock();

private:
    friend class ArchiveFileTestAccess;

    // Removes the file that lock made, if it is still at the path and
    // empty. Checked and removed through the directory's descriptor.
    void removeIfUnused() const;

    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    mode_t mode_ = 0;

    // Called by lock between the open and the flock with the path; a test
    // replaces the file there to make a save's rename happen just then.
    static void (*beforeLockForTesting)(const std::string &path);
};

#endif  // ORVANE_TREE_ARCHIVEFILE_H_

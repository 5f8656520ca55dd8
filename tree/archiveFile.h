// The file behind a mount, held by descriptor from the mount to the save.
//
// A root-run mount works in directories that other users may change at any
// moment: a name looked up twice may lead to two different files. So the
// archive's path is resolved once, when the mount starts (following the
// user's symbolic links, as mount(8) follows them), and from then on
// nothing looks it up again: the directory and the file are held open,
// libzip reads the very file that was checked and locked (through
// ArchiveSource), and the new archive of a save is made in the held
// directory, given the old file's rights and its lock, put on disk, and
// only then put at the archive's name there, and only where that name
// still leads to the held file. Wherever the directory has been moved
// meanwhile, the archive is saved in it.
//
// Nothing but a regular file is ever opened as the archive: what is at a
// name is looked at first through an O_PATH descriptor, which runs no
// driver's open (a device's, a FIFO's), and only a regular file is then
// opened, through that very descriptor.
//
// A read-write mount also checks at its start that a save could replace the
// archive at all (directory rights, inode flags, a sticky directory) and
// holds an advisory lock on the archive for its life, making an empty file
// first where there is none yet, so that a second read-write mount finds
// something locked.
//
// Every operation that can fail returns 0 or an errno value, or where said
// null or a reason text; none throws but for std::bad_alloc where said.
//
// Threads: none; used from one thread.
#ifndef ORVANE_TREE_ARCHIVEFILE_H_
#define ORVANE_TREE_ARCHIVEFILE_H_

#include <string>
#include <vector>

#include <sys/types.h>

#include "tree/fileRights.h"

class ArchiveFileTestAccess;

class ArchiveFile {
public:
    // Nothing held: no lock, no file, no directory.
    ArchiveFile() = default;
    // Moving hands everything held over; the source is left as if
    // default-made. Never while an ArchiveSource uses the object.
    ArchiveFile(ArchiveFile &&other) noexcept;
    ArchiveFile &operator=(ArchiveFile &&other) noexcept;
    ArchiveFile(const ArchiveFile &) = delete;
    ArchiveFile &operator=(const ArchiveFile &) = delete;
    // unlock, then lets the directory go.
    ~ArchiveFile();

    // For a read-only mount: opens the file that `given` names, following
    // symbolic links, once; nothing is locked and no directory held.
    // Returns 0 or the errno value of the failed open: EOPNOTSUPP for what
    // is not a regular file (as libzip refuses it), ENXIO for a socket (as
    // open refuses it). Throws nothing.
    // REQUIRES: nothing opened yet.
    int openForReading(const char *given);

    // For a read-write mount: finds the absolute path with no symbolic link
    // in it of the file that `given` names (realpath when something is
    // there; else, nothing there or a link that leads to nothing, the real
    // path of the directory in which the last link leads plus the name it
    // gives, which is where a new archive is to be made), and opens that
    // directory. From here on the directory is used through its descriptor
    // only. Returns an errno value when neither can be had (ENOENT for a
    // missing directory). Throws std::bad_alloc.
    int resolve(const char *given);
    // "" until resolve succeeded; informs, nothing looks it up.
    const std::string &path() const { return path_; }

    // 0 when the held directory can take a new file (write and search
    // rights, not on a read-only file system, not immutable), else the
    // errno value that says why not. REQUIRES: resolve succeeded.
    int checkDirectory() const;

    // Why no new file could be renamed over the archive: "its directory is
    // immutable", "its directory is append-only", "the archive is
    // immutable", "the archive is append-only" (inode flags, where the file
    // system keeps them and they can be read), or "its directory is sticky
    // and the archive belongs to another user" (a sticky directory lets
    // only the owner of the archive or of the directory replace it, or a
    // process that may act as any owner, CAP_FOWNER); null when nothing
    // stands in the way, also when there is no file yet. Opens nothing
    // through a symbolic link and waits for nothing (a FIFO at the name).
    // REQUIRES: resolve succeeded.
    const char *renameBlocker() const;

    // Opens the file at the archive's name in the held directory (never
    // through a symbolic link: one put there since resolve gives ELOOP; and
    // only a regular file: anything else gives EOPNOTSUPP, a socket ENXIO),
    // takes an exclusive advisory lock on it (flock, which belongs to the
    // open file description and so survives the fork into the background)
    // and keeps the descriptor, which libzip then reads. Where there is no
    // file yet, makes an empty one exclusively (mode 0666 less the umask, as
    // libzip would), locked before it appears at the name where the file
    // system allows; one that someone else made first is locked as theirs.
    // Once locked, the name must still lead to the locked file (a save that
    // renamed a new archive over it in between leaves the lock on a file no
    // one opens again); else it starts over, a bounded number of times, and
    // then answers EAGAIN rather than mount unlocked. Returns EWOULDBLOCK
    // when another open file description holds a lock, else the errno value
    // of a failed open or fstat; a file system that keeps no flock locks
    // gives 0 without one. REQUIRES: resolve succeeded; called once.
    int lock();

    // The held archive file, or -1: what libzip reads.
    int descriptor() const { return fd_; }
    // Whether the archive is to be taken for a new, empty one: lock made
    // the file, or found an empty regular file (left, say, by a mount that
    // was killed), which libzip would otherwise refuse as not an archive.
    bool startsEmpty() const { return startsEmpty_; }
    // Whether lock made the file.
    bool created() const { return created_; }

    // Whether the empty file that a new archive starts from is no longer at
    // the archive's name as it was: another file took its place, or someone
    // wrote into it. Writing ours would replace theirs. False when the
    // archive did not start empty, and when nothing is at the name any more.
    bool appeared() const;

    // The save, as libzip drives it through ArchiveSource. Each returns 0
    // or an errno value.
    //
    // Makes the new archive's file beside the archive, in the held
    // directory, under a fresh name that fits a directory entry whatever the
    // archive's name, and gives it (before anything is written) an exclusive
    // lock and the rights that the held file has now (see carryRights: owner,
    // group, mode, access ACL, user.* attributes). A right that cannot be
    // carried (a user who may not give files away) does not stop the save;
    // it is noted for rightsProblems. REQUIRES: lock succeeded; no
    // replacement begun.
    int beginReplacement();
    // The new file's descriptor while a replacement is begun, else -1.
    int replacementDescriptor() const { return newFd_; }
    // Puts what was written to the new file on disk: fsync, and a close of
    // a descriptor of its own whose result is checked, since some file
    // systems (NFS, SMB, FUSE) report a failed write-back only when a
    // descriptor is closed. The new file itself stays open and locked.
    // REQUIRES: a replacement begun.
    int syncReplacement();
    // Puts the new file at the archive's name in the held directory, only
    // where the name still leads to the held file, or to nothing (an archive
    // removed while mounted is made again); from then on the new file is
    // the one held (and locked), and the directory is put on disk too (a
    // failure there is noted for syncProblem). Where another file has
    // taken the name, that file stays, the new file is kept under its fresh
    // name (keptAs) and EEXIST is returned. REQUIRES: syncReplacement
    // succeeded.
    int commitReplacement();
    // Removes the new file again, if it is still where it was made; a file
    // kept by commitReplacement stays.
    void discardReplacement();
    // What libzip asks for when the archive is left without entries: the
    // held file is removed from the held directory, if it is still at the
    // archive's name. An empty file that was there before the mount is left
    // as it was: it held no archive. ENOENT when nothing is at the name.
    int removeArchive();
    // What the new archive did not get of the old one's rights.
    const std::vector<RightsProblem> &rightsProblems() const { return rightsProblems_; }
    // Why the held directory could not be put on disk after the new archive
    // took the name (an errno text), or null.
    const char *syncProblem() const;
    // The path under which a refused commit kept the new archive (in the
    // held directory, wherever it is now), or "".
    const std::string &keptAs() const { return keptAs_; }

    // Releases the lock; call only once the archive is closed, since the
    // lock is what keeps another mount from opening the old file meanwhile.
    // A file that lock made and that is still at the archive's name, still
    // empty, is removed first: the mount ended without an archive (also
    // when it failed before its end). Any new file of an unfinished save
    // goes too.
    void unlock();

private:
    friend class ArchiveFileTestAccess;

    // Removes the file that lock made, if it is still at the archive's name
    // and empty.
    void removeIfUnused() const;
    // Whether the entry at `name` in the held directory is the file open
    // as fd.
    bool holdsAt(const std::string &name, int fd) const;
    // Renames the new file over the archive's name where that name leads
    // to the held file or to nothing: 0, EEXIST when another file has it
    // (which stays), else the errno value of the failed rename.
    int placeReplacement();
    // Renames `from` to `to` in the held directory unless something is at
    // `to` (EEXIST then).
    int renameNoReplace(const std::string &from, const std::string &to) const;
    // fsync of the held directory, noted in syncError_.
    void syncDirectory();
    // Where the held directory is now, as the kernel names it; the path it
    // was resolved to where that cannot be had. Throws std::bad_alloc.
    std::string heldDirectoryPath() const;

    std::string path_;
    // The archive's name in its directory.
    std::string name_;
    int dirFd_ = -1;
    int fd_ = -1;
    bool created_ = false;
    bool startsEmpty_ = false;
    // The new file of a save under way, and its name in the directory.
    int newFd_ = -1;
    std::string newName_;
    // What beginReplacement could not carry over.
    std::vector<RightsProblem> rightsProblems_;
    // The errno value behind syncProblem, or 0.
    int syncError_ = 0;
    std::string keptAs_;

    // Called by lock between the open and the flock with the path; a test
    // replaces the file there to make a save's rename happen just then.
    static void (*beforeLockForTesting)(const std::string &path);
    // Called by lock once it succeeded, with the path; a test swaps another
    // file in at the name before libzip reads.
    static void (*afterLockForTesting)(const std::string &path);
    // Called by commitReplacement between its look at the name and the
    // rename, with the path; a test changes what the name holds just then.
    static void (*beforePlaceForTesting)(const std::string &path);
};

#endif  // ORVANE_TREE_ARCHIVEFILE_H_

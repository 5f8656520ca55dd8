// The exported interface of liborvane: the mount entry and the FUSE 2
// high-level callbacks that a host program puts into its operation table.
//
// Calling order: the host calls initOrvane once per mount, before it starts
// the FUSE loop, and passes a non-null result to FUSE as the file system's
// private data; a null result means no mount, and one line has already been
// printed on standard error. FUSE calls orvane_init first; it hands the
// private data back unchanged, so every later callback finds the mount in
// its request context.
//
// Every callback returns 0, or a byte count where the operation reads, on
// success, and a negated errno value on failure. No C++ exception leaves any
// of them.
//
// Preconditions the callbacks do not test:
//  - the loop runs single-threaded: the tree is not synchronised, so the
//    callbacks must be called one at a time;
//  - orvane_read, orvane_write, orvane_ftruncate and orvane_release get a
//    handle stored by an orvane_open or orvane_create that succeeded and
//    was not released yet;
//  - orvane_readlink gets a buffer of at least one byte.
//
// The callbacks test no access rights; a host that lets other users reach
// the mount, or that runs as root, mounts with default_permissions.
#ifndef ORVANE_FSOPS_ORVANE_H_
#define ORVANE_FSOPS_ORVANE_H_

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 26
#endif
#if FUSE_USE_VERSION != 26
#error "liborvane serves the FUSE 2.6 high-level interface (FUSE_USE_VERSION 26)"
#endif

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <cstddef>
class OrvaneData;
#else
#include <stdbool.h>
#include <stddef.h>
typedef struct OrvaneData OrvaneData;
#endif

#define ORVANE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Opens the archive at archivePath (read-only, or created when missing in a
// read-write mount) and builds its tree. programName is used only in
// messages. Returns the mount object, or null after one line on standard
// error; a failed mount leaves the archive file unchanged.
//
// archivePath is looked up here, once, following symbolic links; the mount
// then holds the archive file (and, read-write, its directory) open and
// never looks the path up again: libzip reads the file that was opened,
// and finishOrvane saves the archive in the directory that was opened,
// wherever it has been moved meanwhile (a directory that was removed fails
// the save).
//
// A read-write mount writes the archive that archivePath names after every
// symbolic link, and refuses, before anything is read, an archive whose
// directory is missing or cannot take a new file (no write right, a
// read-only file system, an immutable directory), an archive that is
// immutable or append-only or whose directory is append-only, and another
// user's archive in a sticky directory that this process may not replace
// (no new file could be renamed over it), since none of its changes could
// be saved, and one that another read-write mount holds: the mount keeps an
// advisory lock (flock) on the archive file until finishOrvane closed it
// (where the file system keeps such locks), and the lock passes to a child
// forked meanwhile. Where no archive is yet, an empty file is made and
// locked, so a second read-write mount of the path is refused as well; it
// is removed again when the mount ends (or fails) without entries. An empty
// file found at the path (left by a mount that was killed) is taken for a
// new archive too, and left as it was when the mount saves no entry into
// it; a read-only mount refuses it as not an archive. Read-only mounts take
// no lock and are not refused for any of these.
ORVANE_EXPORT OrvaneData *initOrvane(const char *programName, const char *archivePath,
                                     bool readOnly, bool alwaysNtfsTimes);

// FUSE init: returns the private data of the current request unchanged.
ORVANE_EXPORT void *orvane_init(struct fuse_conn_info *conn);

// A size of 2^63 or more is reported as 2^63 - 1.
ORVANE_EXPORT int orvane_getattr(const char *path, struct stat *st);
// Leaves out children whose names are longer than 255 bytes.
ORVANE_EXPORT int orvane_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t offset,
                                 struct fuse_file_info *fi);
ORVANE_EXPORT int orvane_statfs(const char *path, struct statvfs *st);
ORVANE_EXPORT int orvane_open(const char *path, struct fuse_file_info *fi);
ORVANE_EXPORT int orvane_read(const char *path, char *buf, size_t size, off_t offset,
                              struct fuse_file_info *fi);
ORVANE_EXPORT int orvane_release(const char *path, struct fuse_file_info *fi);
// A link of PATH_MAX bytes or more answers -ENAMETOOLONG without loading.
ORVANE_EXPORT int orvane_readlink(const char *path, char *buf, size_t size);

// Ends a mount: saves every change into the archive, closes it and frees
// the mount object, which must not be used afterwards. Returns true when
// every change reached the archive file; false when libzip refused a
// node's change (the others are saved), when the archive file could not be
// written (the old file stays and every change is lost), when libzip would
// have written an entry otherwise than the mount showed it, since a change
// that it refused could not be undone in full (the file is not written,
// as above), when a file took the place, while mounted, of the empty one
// that an archive that did not exist yet started from (that file stays),
// or when an archive left without entries, which libzip removes, had its
// comment set during the mount. Each failure has printed one line on
// standard error (one for each entry that libzip would have written
// otherwise); so has a new archive file that could not be given the old
// file's owner (a user who may not give files away), which still counts as
// saved. The new archive is made beside the old one in the held directory
// and has the old one's owner, group, mode and lock before it replaces it.
// Throws nothing. A host calls it in its destroy callback, or itself for a
// mount whose loop never started.
ORVANE_EXPORT bool finishOrvane(OrvaneData *data);

// FUSE destroy: finishOrvane without its result, for a host that needs no
// more. FUSE calls it once, after the last request. FUSE never calls it
// when no INIT arrived (the mount failed): the host then calls it itself to
// free the object.
ORVANE_EXPORT void orvane_destroy(void *privateData);

// Content changes. New nodes, contents and metadata stay in memory until
// orvane_destroy writes them into the archive. create, mknod and symlink,
// like mkdir, give the new node the caller's owner and group
// (fuse_get_context).
//
// What the archive could not give back is refused before anything changes:
// create, mknod, symlink, mkdir and rename answer -ENAMETOOLONG for a new
// name longer than 255 bytes or a new path (a moved directory's descendants
// included) that a mount would refuse as an entry name. write, truncate and
// ftruncate answer -EFBIG for a length whose table of 4 KiB chunks would
// take more than a quarter of the machine's memory, and -ENOMEM for one
// whose table would make the tables of all files of the mount together take
// more than that quarter, or whose new table storage (more than 1 MiB)
// would take more than half of the memory available now (BigBuffer); a
// write that runs out of memory answers -ENOMEM with the file as it was.
//
// So is a new name (a moved directory's descendants' included) that libzip
// would take for the name of another node: create, mknod, symlink, mkdir
// and rename answer -EEXIST. libzip reads a name stored without the UTF-8
// flag that is not UTF-8 as CP437, so "caf\x82" is "café" to it. Nodes made
// during the mount, whose names reach libzip only at unmount, and
// directories that only paths imply count as entries do. A rename may give
// a node its own name in another encoding, or the name of the node that it
// replaces. An archive may hold two entries whose names libzip takes as one
// ("caf\x82", and "café" stored as UTF-8), and libzip opens it; rename
// answers -EEXIST for a move of either (also within a moved directory),
// unless it replaces the other.
//
// A directory that only paths imply, under a name that libzip takes for
// another's ("\xc3\xa9" beside "\x82/", or two such implied directories),
// could not become an entry at unmount: utimens, chmod, chown, setxattr
// and removexattr (where there is a comment to remove) of it answer
// -EEXIST, and so do unlink, rmdir and rename (to another directory) of
// its last child, which would leave it empty with nothing to imply it.
// What its children do is saved without an entry for it.
ORVANE_EXPORT int orvane_create(const char *path, mode_t mode, struct fuse_file_info *fi);
ORVANE_EXPORT int orvane_mknod(const char *path, mode_t mode, dev_t dev);
ORVANE_EXPORT int orvane_write(const char *path, const char *buf, size_t size, off_t offset,
                               struct fuse_file_info *fi);
ORVANE_EXPORT int orvane_ftruncate(const char *path, off_t size, struct fuse_file_info *fi);
ORVANE_EXPORT int orvane_truncate(const char *path, off_t size);
ORVANE_EXPORT int orvane_symlink(const char *target, const char *path);

// Namespace changes; removals, renames and new directories reach libzip at
// once. mkdir answers -ENOMEM when libzip refuses the directory for another
// reason than its name. rename gives every moved entry its new name, or
// none: when libzip refuses one, tree and archive stay as they were and it
// answers -EEXIST (a name taken), -ENOMEM or -EIO; in an archive opened
// read-only, where libzip refuses every change, nodes move in the tree
// alone. Should libzip refuse to undo what it did (a name put back, a new
// directory's entry removed again when its node cannot be made, which only
// a libzip out of memory does), the entry is not where the mount shows it,
// and finishOrvane leaves the archive file as it was.
ORVANE_EXPORT int orvane_unlink(const char *path);
ORVANE_EXPORT int orvane_rmdir(const char *path);
ORVANE_EXPORT int orvane_mkdir(const char *path, mode_t mode);
ORVANE_EXPORT int orvane_rename(const char *oldPath, const char *newPath);

// Metadata and the one extended attribute, "user.comment": an entry's
// comment, the archive comment on "/". setxattr answers -EINVAL for a
// comment that would not come back: one whose first byte is 0, and an
// archive comment that libzip would not store (it takes ASCII and UTF-8
// text only).
//
// utimens, like the times a node takes from the clock (a new node, a write,
// a truncate, a read), keeps a time as the entry's time fields will give it
// back, as Linux file systems clamp times to what they store: in an NTFS
// field (alwaysNtfsTimes, or an entry whose creation time is known, as every
// new node's is) 100 ns ticks from 1601-01-01 to the year 60056, otherwise
// whole seconds from 1970-01-01 to 2106-02-07 06:28:15 UTC. A time outside
// that range becomes its nearest end; a finer one is cut down. The change
// time is kept in no field and stays as it is.
ORVANE_EXPORT int orvane_utimens(const char *path, const struct timespec tv[2]);
ORVANE_EXPORT int orvane_chmod(const char *path, mode_t mode);
ORVANE_EXPORT int orvane_chown(const char *path, uid_t uid, gid_t gid);
ORVANE_EXPORT int orvane_setxattr(const char *path, const char *name, const char *value,
                                  size_t size, int flags);
ORVANE_EXPORT int orvane_getxattr(const char *path, const char *name, char *value, size_t size);
ORVANE_EXPORT int orvane_listxattr(const char *path, char *list, size_t size);
ORVANE_EXPORT int orvane_removexattr(const char *path, const char *name);

// Changes reach the archive only at unmount, and the callbacks keep no
// per-directory or per-handle state of their own, so these succeed at once.
ORVANE_EXPORT int orvane_flush(const char *path, struct fuse_file_info *fi);
ORVANE_EXPORT int orvane_fsync(const char *path, int datasync, struct fuse_file_info *fi);
ORVANE_EXPORT int orvane_fsyncdir(const char *path, int datasync, struct fuse_file_info *fi);
ORVANE_EXPORT int orvane_opendir(const char *path, struct fuse_file_info *fi);
ORVANE_EXPORT int orvane_releasedir(const char *path, struct fuse_file_info *fi);
ORVANE_EXPORT int orvane_access(const char *path, int mask);

#ifdef __cplusplus
}
#endif

#endif  // ORVANE_FSOPS_ORVANE_H_

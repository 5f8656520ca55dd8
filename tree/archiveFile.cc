#include "tree/archiveFile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "tree/descriptor.h"

namespace {

// As many links as the kernel follows in one path before it gives up.
constexpr int MAX_LINKS = 40;

// How often lock starts over because the file at the path changed under
// it; each time another process made, replaced or removed it just then.
constexpr int MAX_LOCK_ATTEMPTS = 100;

// How many fresh names a save tries for its new file before it gives up;
// each was taken by another file just then.
constexpr unsigned MAX_NAME_ATTEMPTS = 100;

// How often a save looks again at the archive's name because what was
// there changed between the look and the rename; each time another process
// made, replaced or removed a file there just then.
constexpr int MAX_PLACE_ATTEMPTS = 100;

// What a save adds to the archive's name for its new file: a dot and six
// characters.
constexpr size_t REPLACEMENT_SUFFIX_LENGTH = 7;

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

// Everything before the last '/': "." when there is none, "/" for a name
// at the root.
std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// realpath into `out`; 0 or the errno value.
int realPathOf(const std::string &path, std::string &out) {
    std::unique_ptr<char, FreeDeleter> real(realpath(path.c_str(), nullptr));
    if (!real) {
        return errno;
    }
    out = real.get();
    return 0;
}

// The name under /proc of a descriptor of this process, which opens the
// file that the descriptor holds, whatever has become of its path.
struct ProcPath {
    explicit ProcPath(int fd) { snprintf(text, sizeof(text), "/proc/self/fd/%d", fd); }
    char text[32];
};

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens what is at `name` in dir (AT_FDCWD: a path) for reading, only when
// it is a regular file, or with allowDirectory a directory. It is looked at
// first through an O_PATH descriptor, which opens nothing (no driver's open
// runs for a device, no FIFO waits for a writer), and then opened through
// that very descriptor, so that nothing else can have taken the name in
// between. followLinks says whether symbolic links are followed; one that
// is not gives ELOOP. Returns the descriptor, or -1 with errno: EOPNOTSUPP
// for anything else than what is asked for, ENXIO for a socket (as open
// refuses one).
int openRegular(int dir, const char *name, bool followLinks, bool allowDirectory) {
    const int nofollow = followLinks ? 0 : O_NOFOLLOW;
    const Descriptor path(openat(dir, name, O_PATH | O_CLOEXEC | nofollow));
    struct stat seen;
    if (path.get() < 0 || fstat(path.get(), &seen) != 0) {
        return -1;
    }
    if (S_ISLNK(seen.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (S_ISSOCK(seen.st_mode)) {
        errno = ENXIO;
        return -1;
    }
    if (!S_ISREG(seen.st_mode) && !(allowDirectory && S_ISDIR(seen.st_mode))) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    int fd = open(ProcPath(path.get()).text, flags);
    if (fd < 0 && errno == ENOENT) {
        // No /proc: by name once more, and only the file that was looked at.
        fd = openat(dir, name, flags | O_NONBLOCK | nofollow);
        struct stat opened;
        if (fd >= 0 && (fstat(fd, &opened) != 0 || !sameFile(seen, opened))) {
            close(fd);
            errno = EAGAIN;
            return -1;
        }
    }
    return fd;
}

// Which of the immutable and append-only flags the regular file (or with
// directory, the directory) at `name` in dir has; 0 when it has neither, or
// they cannot be read. Asked of nothing else: on anything else the request
// would go to a device's driver.
int renameBlockingFlags(int dir, const char *name, bool directory) {
    const Descriptor fd(openRegular(dir, name, false, directory));
    if (fd.get() < 0) {
        return 0;
    }
    // The kernel reads and writes an int, whatever the request's size says.
    // A file system without these flags answers ENOTTY (or EINVAL,
    // EOPNOTSUPP): nothing then stops the rename.
    int flags = 0;
    if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
        return 0;
    }
    return flags & (FS_IMMUTABLE_FL | FS_APPEND_FL);
}

// Makes the empty file of a new archive under `name` in the directory dir
// and returns its descriptor, or -1 with errno (EEXIST when a file is there
// by now). 0666: the umask decides, as for the file libzip would make.
// Made under its name and then locked, the file could be opened and locked
// by a second mount in between, which would refuse both mounts and leave
// the empty file behind; so it is made unnamed in the directory
// (O_TMPFILE), locked, and only then linked in under its name, and
// `locked` says whether that lock was taken. Where the file system has no
// unnamed files, or /proc is missing, it is made under its name and left
// for the caller to lock.
int makeNewFile(int dir, const std::string &name, bool &locked) {
    locked = false;
#ifdef O_TMPFILE
    const int unnamed = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (unnamed >= 0) {
        // A file that no one else can reach yet: flock fails only where the
        // file system keeps no such locks.
        const bool flocked = flock(unnamed, LOCK_EX | LOCK_NB) == 0;
        char self[32];
        snprintf(self, sizeof(self), "/proc/self/fd/%d", unnamed);
        if (linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            locked = flocked;
            return unnamed;
        }
        const int err = errno;
        close(unnamed);
        if (err == EEXIST) {
            errno = EEXIST;
            return -1;
        }
    }
#endif
    return openat(dir, name.c_str(),
                  O_RDONLY | O_CLOEXEC | O_NOCTTY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
}

int readLink(const std::string &path, std::string &target) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    if (n < 0) {
        return errno;
    }
    if (static_cast<size_t>(n) == sizeof(buf)) {
        return ENAMETOOLONG;
    }
    target.assign(buf, static_cast<size_t>(n));
    return 0;
}

// Whether this process may replace files of any owner in a sticky
// directory, as the kernel lets one with CAP_FOWNER do.
bool mayActAsAnyOwner() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return geteuid() == 0;
    }
    return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// A name for the new file of a save beside the archive's: its own with six
// characters added, as libzip names its temporary files, the archive's cut
// where the whole would not fit a directory entry. Only O_EXCL makes it
// safe, so the characters need not be unpredictable, only unlikely to
// repeat.
std::string replacementName(const std::string &name, unsigned attempt) {
    static const char CHARS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                 (static_cast<uint64_t>(getpid()) << 40) ^ (attempt * 0x9e3779b97f4a7c15ULL);
    std::string result = name.substr(0, NAME_MAX - REPLACEMENT_SUFFIX_LENGTH) + ".";
    for (size_t i = 1; i < REPLACEMENT_SUFFIX_LENGTH; ++i) {
        // xorshift: spreads the few changing bits over all characters.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        result += CHARS[x % (sizeof(CHARS) - 1)];
    }
    return result;
}

}  // namespace

void (*ArchiveFile::beforeLockForTesting)(const std::string &path) = nullptr;
void (*ArchiveFile::afterLockForTesting)(const std::string &path) = nullptr;
void (*ArchiveFile::beforePlaceForTesting)(const std::string &path) = nullptr;

ArchiveFile::ArchiveFile(ArchiveFile &&other) noexcept { *this = std::move(other); }

ArchiveFile &ArchiveFile::operator=(ArchiveFile &&other) noexcept {
    if (this != &other) {
        unlock();
        if (dirFd_ >= 0) {
            close(dirFd_);
        }
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
        dirFd_ = std::exchange(other.dirFd_, -1);
        fd_ = std::exchange(other.fd_, -1);
        created_ = std::exchange(other.created_, false);
        startsEmpty_ = std::exchange(other.startsEmpty_, false);
        newFd_ = std::exchange(other.newFd_, -1);
        newName_ = std::move(other.newName_);
        rightsProblems_ = std::move(other.rightsProblems_);
        syncError_ = std::exchange(other.syncError_, 0);
        keptAs_ = std::move(other.keptAs_);
        other.path_.clear();
        other.name_.clear();
        other.newName_.clear();
        other.rightsProblems_.clear();
        other.keptAs_.clear();
    }
    return *this;
}

ArchiveFile::~ArchiveFile() {
    unlock();
    if (dirFd_ >= 0) {
        close(dirFd_);
    }
}

int ArchiveFile::openForReading(const char *given) {
    fd_ = openRegular(AT_FDCWD, given, true, false);
    return fd_ < 0 ? errno : 0;
}

int ArchiveFile::resolve(const char *given) {
    std::string real;
    int err = realPathOf(given, real);
    if (err == ENOENT) {
        // Nothing there yet. A link that leads to nothing says where the
        // new archive goes: follow it by hand, since realpath refuses it.
        std::string path(given);
        for (int links = 0;; ++links) {
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                break;
            }
            if (links == MAX_LINKS) {
                return ELOOP;
            }
            std::string target;
            const int linkErr = readLink(path, target);
            if (linkErr != 0) {
                return linkErr;
            }
            if (target.empty()) {
                return ENOENT;
            }
            path = target[0] == '/' ? target : directoryOf(path) + "/" + target;
        }
        // "a/", "a/." and "a/.." name directories, never a file to make.
        const std::string base = baseOf(path);
        if (base.empty() || base == "." || base == "..") {
            return ENOENT;
        }
        std::string dir;
        err = realPathOf(directoryOf(path), dir);
        if (err != 0) {
            return err;
        }
        real = dir == "/" ? "/" + base : dir + "/" + base;
    } else if (err != 0) {
        return err;
    }
    // The one look at the directory's path: everything after goes through
    // this descriptor. O_PATH: a directory that may be written but not
    // read serves all the same.
    const int dir = open(directoryOf(real).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return errno;
    }
    if (dirFd_ >= 0) {
        close(dirFd_);
    }
    dirFd_ = dir;
    path_ = std::move(real);
    name_ = baseOf(path_);
    return 0;
}

int ArchiveFile::checkDirectory() const {
    // libzip's new file is made there and renamed over the archive.
    // faccessat answers EROFS for a read-only file system and EPERM for an
    // immutable directory, also to root.
    if (faccessat(dirFd_, ".", W_OK | X_OK, 0) != 0) {
        return errno;
    }
    return 0;
}

const char *ArchiveFile::renameBlocker() const {
    // Checked before lock makes a file: an append-only directory takes a
    // new file but lets nothing be renamed over it or removed again.
    const int dirFlags = renameBlockingFlags(dirFd_, ".", true);
    if (dirFlags & FS_IMMUTABLE_FL) {
        return "its directory is immutable";
    }
    if (dirFlags & FS_APPEND_FL) {
        return "its directory is append-only";
    }
    const int fileFlags = renameBlockingFlags(dirFd_, name_.c_str(), false);
    if (fileFlags & FS_IMMUTABLE_FL) {
        return "the archive is immutable";
    }
    if (fileFlags & FS_APPEND_FL) {
        return "the archive is append-only";
    }
    // In a sticky directory (/tmp, shared upload folders) a user may write
    // another user's archive but not rename a new file over it.
    struct stat dir;
    struct stat file;
    if (fstat(dirFd_, &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
        fstatat(dirFd_, name_.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0) {
        const uid_t self = geteuid();
        if (file.st_uid != self && dir.st_uid != self && !mayActAsAnyOwner()) {
            return "its directory is sticky and the archive belongs to another user";
        }
    }
    return nullptr;
}

int ArchiveFile::lock() {
    for (int attempt = 0; attempt < MAX_LOCK_ATTEMPTS; ++attempt) {
        // No link followed: resolve followed the links there were; one that
        // is there now was put in since.
        int fd = openRegular(dirFd_, name_.c_str(), false, false);
        bool made = false;
        bool locked = false;
        if (fd < 0 && errno == ENOENT) {
            // A file to lock, so that a second mount of this path is
            // refused as for an existing archive.
            fd = makeNewFile(dirFd_, name_, locked);
            if (fd < 0 && errno == EEXIST) {
                // Someone else made one just now: lock theirs.
                continue;
            }
            made = fd >= 0;
        }
        if (fd < 0) {
            return errno;
        }
        if (beforeLockForTesting != nullptr) {
            beforeLockForTesting(path_);
        }
        if (locked) {
            // Made locked: nothing to wait for.
        } else if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            locked = true;
        } else {
            if (errno == EWOULDBLOCK) {
                // Also for a file made here by name that another mount
                // locked first: it is theirs now.
                close(fd);
                return EWOULDBLOCK;
            }
            // Any other failure means a file system that keeps no such
            // locks (ENOLCK, EOPNOTSUPP...): better mounted unlocked than
            // not at all.
            locked = false;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            const int err = errno;
            close(fd);
            return err;
        }
        if (locked) {
            // A save that renamed a new archive over the name between the
            // open and the flock left this lock on a file that no mount
            // opens again: start over with the file there now.
            struct stat now;
            const int err =
                fstatat(dirFd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
            if (err != 0 || !sameFile(st, now)) {
                close(fd);
                if (err != 0 && err != ENOENT) {
                    return err;
                }
                continue;
            }
        }
        fd_ = fd;
        created_ = made;
        startsEmpty_ = S_ISREG(st.st_mode) && st.st_size == 0;
        if (afterLockForTesting != nullptr) {
            afterLockForTesting(path_);
        }
        return 0;
    }
    return EAGAIN;
}

bool ArchiveFile::holdsAt(const std::string &name, int fd) const {
    struct stat held;
    struct stat there;
    return fstat(fd, &held) == 0 &&
           fstatat(dirFd_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, there);
}

bool ArchiveFile::appeared() const {
    if (!startsEmpty_ || fd_ < 0) {
        return false;
    }
    struct stat held;
    struct stat there;
    if (fstat(fd_, &held) != 0 ||
        fstatat(dirFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    return !sameFile(held, there) || there.st_size != 0;
}

int ArchiveFile::beginReplacement() {
    // The rights as they are when the save begins: a chown or chmod of the
    // archive while mounted is kept.
    struct stat old;
    if (fstat(fd_, &old) != 0) {
        return errno;
    }
    int fd = -1;
    std::string name;
    try {
        for (unsigned attempt = 0; fd < 0; ++attempt) {
            name = replacementName(name_, attempt);
            // 0600 until it has its rights: no one else opens it meanwhile.
            fd = openat(dirFd_, name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
            if (fd < 0 && (errno != EEXIST || attempt == MAX_NAME_ATTEMPTS)) {
                return errno;
            }
        }
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    const auto giveUp = [&](int err) {
        (void)unlinkat(dirFd_, name.c_str(), 0);
        close(fd);
        return err;
    };
    // Locked before it can appear at the archive's name, so that a mount
    // that opens it there finds it held, as it found the old one.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return giveUp(errno);
    }
    try {
        rightsProblems_ = carryRights(fd_, old, fd);
    } catch (const std::bad_alloc &) {
        return giveUp(ENOMEM);
    }
    syncError_ = 0;
    keptAs_.clear();
    newFd_ = fd;
    newName_ = std::move(name);
    return 0;
}

int ArchiveFile::syncReplacement() {
    if (fsync(newFd_) != 0) {
        return errno;
    }
    // A close of a descriptor of its own: close's result is the only place
    // where some file systems report a failed write-back, and the new file
    // itself stays open, holding the lock.
    const int probe = fcntl(newFd_, F_DUPFD_CLOEXEC, 0);
    if (probe < 0) {
        return errno;
    }
    return close(probe) == 0 ? 0 : errno;
}

int ArchiveFile::placeReplacement() {
    for (int attempt = 0; attempt < MAX_PLACE_ATTEMPTS; ++attempt) {
        struct stat there;
        if (fstatat(dirFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                return errno;
            }
            // Removed while mounted: made again, but never over a file that
            // someone puts at the name meanwhile.
            if (beforePlaceForTesting != nullptr) {
                beforePlaceForTesting(path_);
            }
            const int err = renameNoReplace(newName_, name_);
            if (err != EEXIST) {
                return err;
            }
            continue;
        }
        struct stat held;
        if (fstat(fd_, &held) != 0) {
            return errno;
        }
        if (!sameFile(held, there)) {
            return EEXIST;
        }
        // Exchanged rather than renamed over, so that what leaves the name
        // is what was there at that very moment, which the look above
        // cannot tell.
        if (beforePlaceForTesting != nullptr) {
            beforePlaceForTesting(path_);
        }
        if (renameat2(dirFd_, newName_.c_str(), dirFd_, name_.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            if (errno != EINVAL && errno != ENOSYS) {
                return errno;
            }
            // No exchange on this kernel or file system: the look just
            // above is the last one can have.
            return renameat(dirFd_, newName_.c_str(), dirFd_, name_.c_str()) == 0 ? 0 : errno;
        }
        if (holdsAt(newName_, fd_)) {
            // The old archive, now under the fresh name. Left there should
            // this fail (it cannot, in a directory that just took a rename),
            // it loses nothing.
            (void)unlinkat(dirFd_, newName_.c_str(), 0);
            return 0;
        }
        // Another file took the name just now: it gets it back.
        if (renameat2(dirFd_, newName_.c_str(), dirFd_, name_.c_str(), RENAME_EXCHANGE) != 0) {
            return errno;
        }
        return EEXIST;
    }
    return EAGAIN;
}

int ArchiveFile::renameNoReplace(const std::string &from, const std::string &to) const {
    if (renameat2(dirFd_, from.c_str(), dirFd_, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // Without the flag: a second name, which link never puts over a file,
    // then the first one goes.
    if (linkat(dirFd_, from.c_str(), dirFd_, to.c_str(), 0) != 0) {
        return errno;
    }
    (void)unlinkat(dirFd_, from.c_str(), 0);
    return 0;
}

int ArchiveFile::commitReplacement() {
    const int err = placeReplacement();
    if (err == EEXIST) {
        // Someone else's file has the name: it stays, and so does ours,
        // beside it.
        try {
            const std::string dir = heldDirectoryPath();
            keptAs_ = (dir == "/" ? dir : dir + "/") + newName_;
        } catch (const std::bad_alloc &) {
            keptAs_.clear();
        }
        close(newFd_);
        newFd_ = -1;
        newName_.clear();
        return EEXIST;
    }
    if (err != 0) {
        return err;
    }
    // The old file is gone from the directory; its lock with it. The new
    // one is held and locked until the mount lets go.
    close(fd_);
    fd_ = std::exchange(newFd_, -1);
    newName_.clear();
    created_ = false;
    startsEmpty_ = false;
    syncDirectory();
    return 0;
}

void ArchiveFile::syncDirectory() {
    // The new name is on disk only once the directory is. The directory is
    // held as a path only (it may be one that can be written but not read),
    // so it is opened for this; where it cannot be, its whole file system
    // goes to disk instead.
    const int dir = openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        syncError_ = fsync(dir) == 0 ? 0 : errno;
        close(dir);
    } else {
        syncError_ = syncfs(fd_) == 0 ? 0 : errno;
    }
}

std::string ArchiveFile::heldDirectoryPath() const {
    char path[PATH_MAX];
    const ssize_t n = readlink(ProcPath(dirFd_).text, path, sizeof(path));
    if (n > 0 && static_cast<size_t>(n) < sizeof(path) && path[0] == '/') {
        return std::string(path, static_cast<size_t>(n));
    }
    return directoryOf(path_);
}

void ArchiveFile::discardReplacement() {
    if (newFd_ < 0) {
        return;
    }
    if (holdsAt(newName_, newFd_)) {
        (void)unlinkat(dirFd_, newName_.c_str(), 0);
    }
    close(newFd_);
    newFd_ = -1;
    newName_.clear();
}

int ArchiveFile::removeArchive() {
    if (startsEmpty_ && !created_) {
        // Someone's empty file, taken for a new archive that got no entry:
        // nothing of ours to remove.
        return 0;
    }
    struct stat held;
    struct stat there;
    if (fstatat(dirFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    if (fstat(fd_, &held) != 0) {
        return errno;
    }
    if (!sameFile(held, there)) {
        // Another file took the archive's place: it stays.
        return 0;
    }
    return unlinkat(dirFd_, name_.c_str(), 0) == 0 ? 0 : errno;
}

const char *ArchiveFile::syncProblem() const {
    return syncError_ == 0 ? nullptr : strerror(syncError_);
}

void ArchiveFile::removeIfUnused() const {
    struct stat made;
    struct stat there;
    if (fstat(fd_, &made) != 0 ||
        fstatat(dirFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (sameFile(made, there) && S_ISREG(there.st_mode) && there.st_size == 0) {
        // Nothing is reported if this fails (the directory turned
        // unwritable meanwhile): an empty file stays, which loses nothing.
        (void)unlinkat(dirFd_, name_.c_str(), 0);
    }
}

void ArchiveFile::unlock() {
    discardReplacement();
    if (fd_ >= 0) {
        // While the lock is still held: no other mount uses the file yet.
        if (created_) {
            removeIfUnused();
        }
        close(fd_);
        fd_ = -1;
        created_ = false;
        startsEmpty_ = false;
    }
}

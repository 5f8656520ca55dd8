#include "tree/archiveFile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace {

// As many links as the kernel follows in one path before it gives up.
constexpr int MAX_LINKS = 40;

// How often lock starts over because the file at the path changed under
// it; each time another process made, replaced or removed it just then.
constexpr int MAX_LOCK_ATTEMPTS = 100;

// Descriptors that are only looked at: no link followed, no wait for a
// FIFO's writer, no terminal taken as the controlling one.
constexpr int INSPECT_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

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

// Closes a descriptor when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Which of the immutable and append-only flags the file or directory at
// path has; 0 when it has neither, or they cannot be read. Asked only of
// regular files and directories: on anything else the request would go to
// a device's driver.
int renameBlockingFlags(const std::string &path, int openFlags) {
    const Descriptor fd(open(path.c_str(), openFlags));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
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

// Makes the empty file of a new archive at path and returns its descriptor,
// or -1 with errno (EEXIST when a file is there by now). 0666: the umask
// decides, as for the file libzip would make. Made under its name and then
// locked, the file could be opened and locked by a second mount in between,
// which would refuse both mounts and leave the empty file behind; so it is
// made unnamed in the directory (O_TMPFILE), locked, and only then linked
// in under its name, and `locked` says whether that lock was taken. Where
// the file system has no unnamed files, or /proc is missing, it is made
// under its name and left for the caller to lock.
int makeNewFile(const std::string &path, bool &locked) {
    locked = false;
#ifdef O_TMPFILE
    const int unnamed = open(directoryOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (unnamed >= 0) {
        // A file that no one else can reach yet: flock fails only where the
        // file system keeps no such locks.
        const bool flocked = flock(unnamed, LOCK_EX | LOCK_NB) == 0;
        char self[32];
        snprintf(self, sizeof(self), "/proc/self/fd/%d", unnamed);
        if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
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
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_CREAT | O_EXCL, 0666);
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

}  // namespace

void (*ArchiveFile::beforeLockForTesting)(const std::string &path) = nullptr;

ArchiveFile::ArchiveFile(ArchiveFile &&other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      created_(other.created_),
      uid_(other.uid_),
      gid_(other.gid_),
      mode_(other.mode_) {
    other.path_.clear();
    other.fd_ = -1;
    other.created_ = false;
}

ArchiveFile &ArchiveFile::operator=(ArchiveFile &&other) noexcept {
    if (this != &other) {
        unlock();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        created_ = other.created_;
        uid_ = other.uid_;
        gid_ = other.gid_;
        mode_ = other.mode_;
        other.path_.clear();
        other.fd_ = -1;
        other.created_ = false;
    }
    return *this;
}

ArchiveFile::~ArchiveFile() { unlock(); }

int ArchiveFile::resolve(const char *given) {
    std::string real;
    const int err = realPathOf(given, real);
    if (err == 0) {
        path_ = std::move(real);
        return 0;
    }
    if (err != ENOENT) {
        return err;
    }
    // Nothing there yet. A link that leads to nothing says where the new
    // archive goes: follow it by hand, since realpath refuses it.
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
    const int dirErr = realPathOf(directoryOf(path), dir);
    if (dirErr != 0) {
        return dirErr;
    }
    path_ = dir == "/" ? "/" + base : dir + "/" + base;
    return 0;
}

int ArchiveFile::checkDirectory() const {
    // libzip makes its temporary file there and renames it over the
    // archive. access answers EROFS for a read-only file system and EPERM
    // for an immutable directory, also to root.
    if (access(directoryOf(path_).c_str(), W_OK | X_OK) != 0) {
        return errno;
    }
    return 0;
}

const char *ArchiveFile::renameBlocker() const {
    // Checked before lock makes a file: an append-only directory takes a
    // new file but lets nothing be renamed over it or removed again.
    const int dirFlags = renameBlockingFlags(directoryOf(path_), INSPECT_FLAGS | O_DIRECTORY);
    if (dirFlags & FS_IMMUTABLE_FL) {
        return "its directory is immutable";
    }
    if (dirFlags & FS_APPEND_FL) {
        return "its directory is append-only";
    }
    const int fileFlags = renameBlockingFlags(path_, INSPECT_FLAGS);
    if (fileFlags & FS_IMMUTABLE_FL) {
        return "the archive is immutable";
    }
    if (fileFlags & FS_APPEND_FL) {
        return "the archive is append-only";
    }
    return nullptr;
}

int ArchiveFile::lock() {
    for (int attempt = 0; attempt < MAX_LOCK_ATTEMPTS; ++attempt) {
        // O_NONBLOCK: a FIFO at the path must not hold the mount up here;
        // libzip refuses it afterwards.
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        bool made = false;
        bool locked = false;
        if (fd < 0 && errno == ENOENT) {
            // A file to lock, so that a second mount of this path is
            // refused as for an existing archive.
            fd = makeNewFile(path_, locked);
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
            // A save that renamed a new archive over the path between the
            // open and the flock left this lock on a file that libzip will
            // not open: start over with the file there now.
            struct stat now;
            const int err = stat(path_.c_str(), &now) != 0 ? errno : 0;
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
        uid_ = st.st_uid;
        gid_ = st.st_gid;
        mode_ = st.st_mode & 07777;
        return 0;
    }
    return EAGAIN;
}

bool ArchiveFile::appeared() const {
    if (!created_) {
        return false;
    }
    struct stat made;
    struct stat there;
    if (fstat(fd_, &made) != 0 || lstat(path_.c_str(), &there) != 0) {
        return false;
    }
    return !sameFile(made, there) || there.st_size != 0;
}

const char *ArchiveFile::restoreOwner() const {
    if (fd_ < 0) {
        return nullptr;
    }
    // Whoever may write the directory can put a link or another file at the
    // path after libzip's rename: only the file that libzip wrote is
    // touched, and only through a descriptor of what was checked.
    static const char NOT_WRITTEN[] = "the file at its path is not the one just written";
    const Descriptor fd(open(path_.c_str(), INSPECT_FLAGS));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return nullptr;
        }
        return errno == ELOOP ? NOT_WRITTEN : strerror(errno);
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        return strerror(errno);
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        return NOT_WRITTEN;
    }
    bool chowned = false;
    if (st.st_uid != uid_ || st.st_gid != gid_) {
        if (fchown(fd.get(), uid_, gid_) != 0) {
            return strerror(errno);
        }
        chowned = true;
    }
    // A change of owner clears the set-user-ID and set-group-ID bits, so
    // the mode goes on after it.
    if (chowned || (st.st_mode & 07777) != mode_) {
        if (fchmod(fd.get(), mode_) != 0) {
            return strerror(errno);
        }
    }
    return nullptr;
}

void ArchiveFile::removeIfUnused() const {
    // O_PATH: a directory that may be written but not read still serves.
    const Descriptor dir(open(directoryOf(path_).c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY));
    const std::string base = baseOf(path_);
    struct stat made;
    struct stat there;
    if (dir.get() < 0 || fstat(fd_, &made) != 0 ||
        fstatat(dir.get(), base.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (sameFile(made, there) && S_ISREG(there.st_mode) && there.st_size == 0) {
        // Nothing is reported if this fails (the directory turned
        // unwritable meanwhile): an empty file stays, which loses nothing.
        (void)unlinkat(dir.get(), base.c_str(), 0);
    }
}

void ArchiveFile::unlock() {
    if (fd_ >= 0) {
        // While the lock is still held: no other mount uses the file yet.
        if (created_) {
            removeIfUnused();
        }
        close(fd_);
        fd_ = -1;
        created_ = false;
    }
}

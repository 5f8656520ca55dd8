#include "tree/archiveFile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace {

// As many links as the kernel follows in one path before it gives up.
constexpr int MAX_LINKS = 40;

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

ArchiveFile::ArchiveFile(ArchiveFile &&other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      watched_(other.watched_),
      uid_(other.uid_),
      gid_(other.gid_),
      mode_(other.mode_) {
    other.path_.clear();
    other.fd_ = -1;
    other.watched_ = false;
}

ArchiveFile &ArchiveFile::operator=(ArchiveFile &&other) noexcept {
    if (this != &other) {
        unlock();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        watched_ = other.watched_;
        uid_ = other.uid_;
        gid_ = other.gid_;
        mode_ = other.mode_;
        other.path_.clear();
        other.fd_ = -1;
        other.watched_ = false;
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

int ArchiveFile::lock() {
    // O_NONBLOCK: a FIFO at the path must not hold the mount up here; libzip
    // refuses it afterwards.
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            watched_ = true;
            return 0;
        }
        return errno;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)) {
        const int err = errno;
        close(fd);
        return err;
    }
    // Any other failure of flock means a file system that keeps no such
    // locks (ENOLCK, EOPNOTSUPP...): better mounted unlocked than not at
    // all.
    fd_ = fd;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
    mode_ = st.st_mode & 07777;
    return 0;
}

bool ArchiveFile::appeared() const {
    struct stat st;
    return watched_ && lstat(path_.c_str(), &st) == 0;
}

int ArchiveFile::restoreOwner() const {
    if (fd_ < 0) {
        return 0;
    }
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    bool chowned = false;
    if (st.st_uid != uid_ || st.st_gid != gid_) {
        if (chown(path_.c_str(), uid_, gid_) != 0) {
            return errno;
        }
        chowned = true;
    }
    // A change of owner clears the set-user-ID and set-group-ID bits, so
    // the mode goes on after it.
    if (chowned || (st.st_mode & 07777) != mode_) {
        if (chmod(path_.c_str(), mode_) != 0) {
            return errno;
        }
    }
    return 0;
}

void ArchiveFile::unlock() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

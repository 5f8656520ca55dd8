/*
 * Keeps a list of armed faults and a failure count, which four linker wrappers share. Each wrapper
 * asks faultFor whether the descriptor's file, named through /proc/self/fd, matches a fault for
 * that call. On a match it sets errno and fails; otherwise it passes the call to the real
 * function. failCall appends a fault, and stopFailingCalls clears both the list and the count.
 */
#include "tests/support/systemCallFaults.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

// The linker sends the program's calls here (--wrap), and the __real_
// names to the C library.
extern "C" {
int __real_fsync(int fd);
int __real_close(int fd);
ssize_t __real_pwrite(int fd, const void *buf, size_t count, off_t offset);
int __real_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags);
int __wrap_fsync(int fd);
int __wrap_close(int fd);
ssize_t __wrap_pwrite(int fd, const void *buf, size_t count, off_t offset);
int __wrap_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags);
}

namespace {

struct Fault {
    FaultyCall call;
    std::string path;
    bool below;
    int error;
    std::string attribute;
};

std::vector<Fault> faults;
int failed = 0;

// The fault for `call` on fd, or null. Asks /proc only while a fault is
// set, so that unarmed calls cost nothing.
const Fault *faultFor(FaultyCall call, int fd, const char *attribute = nullptr) {
    if (faults.empty()) {
        return nullptr;
    }
    char link[32];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    // readlink may change errno; restoring it leaves the caller's errno as it was when the call
    // then goes through.
    const int saved = errno;
    const ssize_t n = readlink(link, path, sizeof(path) - 1);
    errno = saved;
    if (n <= 0) {
        return nullptr;
    }
    path[n] = '\0';
    // The first matching fault in the order added wins; with below, the match is a plain prefix
    // test, so a fault on /a/b also takes /a/bc.
    for (const Fault &f : faults) {
        if (f.call != call) {
            continue;
        }
        const bool match =
            f.below ? strncmp(path, f.path.c_str(), f.path.size()) == 0 : f.path == path;
        // attribute is null for every call but fsetxattr, so only fsetxattr faults filter by
        // attribute name.
        if (match && (attribute == nullptr || f.attribute.empty() || f.attribute == attribute)) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace

void failCall(FaultyCall call, const std::string &path, bool below, int error,
              const std::string &attribute) {
    faults.push_back({call, path, below, error, attribute});
}

void stopFailingCalls() {
    faults.clear();
    failed = 0;
}

int failedCalls() { return failed; }

int __wrap_fsync(int fd) {
    if (const Fault *f = faultFor(FaultyCall::Fsync, fd)) {
        ++failed;
        errno = f->error;
        return -1;
    }
    return __real_fsync(fd);
}

int __wrap_close(int fd) {
    if (const Fault *f = faultFor(FaultyCall::Close, fd)) {
        // errno is set after the real close, so that any errno from that close cannot replace the
        // injected one.
        const int error = f->error;
        ++failed;
        __real_close(fd);
        errno = error;
        return -1;
    }
    return __real_close(fd);
}

ssize_t __wrap_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    if (const Fault *f = faultFor(FaultyCall::Pwrite, fd)) {
        ++failed;
        // Error 0 stands for a write that takes nothing: it returns 0 bytes written and leaves
        // errno untouched.
        if (f->error == 0) {
            return 0;
        }
        errno = f->error;
        return -1;
    }
    return __real_pwrite(fd, buf, count, offset);
}

int __wrap_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
    if (const Fault *f = faultFor(FaultyCall::Fsetxattr, fd, name)) {
        ++failed;
        errno = f->error;
        return -1;
    }
    return __real_fsetxattr(fd, name, value, size, flags);
}

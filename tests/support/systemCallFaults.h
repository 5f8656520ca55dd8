// Makes chosen system calls of a test program fail for chosen files, to
// reach what a file system does only when it fails: a full disk reported
// at fsync or close (NFS, SMB, FUSE), a write that takes nothing, an
// attribute it refuses. The program is linked with --wrap for fsync,
// close, pwrite and fsetxattr (see the CMakeLists.txt that builds it);
// every call that no fault names goes through to the C library.
// Single-threaded use only.
#ifndef ORVANE_TESTS_SUPPORT_SYSTEMCALLFAULTS_H_
#define ORVANE_TESTS_SUPPORT_SYSTEMCALLFAULTS_H_

#include <string>

enum class FaultyCall { Fsync, Close, Pwrite, Fsetxattr };

// From now on, `call` on a descriptor of the file at `path` (as /proc
// names the descriptor's file), or with `below` of any file whose path
// begins with `path`, fails with `error`; for fsetxattr only where the
// attribute's name is `attribute` (any when empty). A failing close
// closes the descriptor all the same, as Linux does. A pwrite with
// `error` 0 takes nothing and returns 0.
void failCall(FaultyCall call, const std::string &path, bool below, int error,
              const std::string &attribute = "");
// Lets every call through again.
void stopFailingCalls();
// How many calls failed since the last stopFailingCalls.
int failedCalls();

#endif  // ORVANE_TESTS_SUPPORT_SYSTEMCALLFAULTS_H_

// Runs the host program orvane-mount for end-to-end tests: to completion
// (command-line and refused-archive tests), or as a mount in the foreground
// that the test works through with ordinary system calls. Also what a test
// does when this machine lacks something it needs: skip, or fail in CI.
//
// A Mount always cleans up: its destructor unmounts what is still mounted
// and ends the host by its PID, also when the test failed half-way. Declare
// it after the TempDir that holds the mount point, so that it goes first.
#ifndef ORVANE_TESTS_E2E_HOSTPROCESS_H_
#define ORVANE_TESTS_E2E_HOSTPROCESS_H_

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

// Whether a program of that name is found in PATH, as runProgram finds it.
bool programInPath(const std::string &name);

// Why mounts cannot be tested here, or "" when they can: /dev/fuse must
// open for reading and writing, and fusermount and the host must exist.
std::string fuseUnavailableReason();

// The environment variable that turns a missing requirement of an
// end-to-end test into a failure. CI sets it (to anything but "" or "0"):
// there a test that quietly skips for want of FUSE, root or a program it
// runs would let a run pass that tested no mount at all. A developer
// without FUSE leaves it unset and sees those tests skipped.
constexpr char E2E_STRICT_VARIABLE[] = "ORVANE_E2E_STRICT";

// Whether E2E_STRICT_VARIABLE is set.
bool e2eStrict();

// What a failure for a missing requirement adds to its reason.
std::string e2eStrictNote();

// Ends the current (void) function for a requirement that this machine
// lacks and that a machine meant for these tests has: FUSE, root, a program
// the test runs. The test is skipped with the reason, or fails with it in
// strict form. A need that even such a machine may not meet (transparent
// huge pages, a file system that takes chattr +i, a tmpfs of its own) is a
// plain GTEST_SKIP instead.
#define ORVANE_REQUIREMENT_MISSING(reason)                    \
    do {                                                      \
        const std::string orvaneMissing = (reason);           \
        if (e2eStrict()) {                                    \
            GTEST_FAIL() << orvaneMissing << e2eStrictNote(); \
        }                                                     \
        GTEST_SKIP() << orvaneMissing;                        \
    } while (0)

// Ends the current function when mounts cannot be tested here (see
// ORVANE_REQUIREMENT_MISSING).
#define ORVANE_SKIP_WITHOUT_FUSE()                                    \
    do {                                                              \
        const std::string orvaneSkipReason = fuseUnavailableReason(); \
        if (!orvaneSkipReason.empty()) {                              \
            ORVANE_REQUIREMENT_MISSING(orvaneSkipReason);             \
        }                                                             \
    } while (0)

// Starts program (searched in PATH when it has no '/') with args in
// workDir and returns its PID; standard input comes from /dev/null, standard
// output and error go to the given files. Each "NAME=value" of env replaces
// that variable of this process's environment.
pid_t spawn(const std::string &program, const std::vector<std::string> &args,
            const std::string &workDir, const std::string &outFile, const std::string &errFile,
            const std::vector<std::string> &env = {});

// Waits up to timeout for the child pid and reaps it; its exit status, or
// -1 when a signal ended it, goes to exitStatus. False while it still runs.
bool waitExit(pid_t pid, std::chrono::steady_clock::duration timeout, int &exitStatus);

// Ends a child that did not exit: first asked (SIGTERM), then forced; reaps
// it.
void endChild(pid_t pid);

// Returns once the host of mountPoint has handled every request that the
// kernel sent before: the kernel sends the release of a file or directory
// closed just now in the background, and an unmount, or a signal that ends
// the loop, drops every request the host has not read yet. libfuse frees
// its record of an open directory only at that release, so a release
// overtaken that way would be reported as a leak by a sanitizer build of
// the host. The single-threaded host answers a statfs on the mount point
// only after everything queued before it; a host that does not answer it
// in time fails.
::testing::AssertionResult waitUntilIdle(const std::string &mountPoint);

// Unmounts mountPoint with fusermount -u once its host is idle
// (waitUntilIdle); a host that is not idle in time fails the unmount (the
// mount is left for the caller's cleanup).
::testing::AssertionResult unmountWhenIdle(const std::string &mountPoint,
                                           const std::string &workDir);

// Detaches whatever is still mounted at mountPoint, lazily (fusermount -u
// -z, else umount2), so that a failed test leaves no mount behind.
void detachMount(const std::string &mountPoint, const std::string &workDir);

// The path of the orvane-mount under test.
const char *hostProgram();

struct ProcessResult {
    // The exit status, or -1 when the process was ended by a signal or did
    // not end in time (it is killed then).
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs program with args (args[0] is the first argument, not the program)
// in workDir, standard input from /dev/null; output is captured through
// files outside workDir.
ProcessResult runProgram(const std::string &program, const std::vector<std::string> &args,
                         const std::string &workDir);

// A file's whole contents; "" when it cannot be read.
std::string readWhole(const std::string &path);

// The path with every symbolic link resolved; path itself when it cannot be.
std::string realPath(const std::string &path);

// Number of lines in text (a last line without '\n' counts).
size_t lineCount(const std::string &text);

class Mount {
public:
    // workDir holds the captured standard error and is the host's working
    // directory; mountPoint must exist.
    Mount(std::string workDir, std::string mountPoint);
    ~Mount();
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;

    // Starts orvane-mount -f with options before the archive and waits until
    // the mount point is mounted, the host exits, or a timeout passes.
    ::testing::AssertionResult start(const std::string &archive,
                                     const std::vector<std::string> &options);

    // Called before start for a mount that will be detached while a
    // directory is open: libfuse never frees its record of such a directory,
    // so only this host is told to ignore leaks inside libfuse.
    void expectLazyDetach() { lazyDetach_ = true; }

    // Unmounts with fusermount -u once the host is idle (unmountWhenIdle)
    // and waits for the host; succeeds only when the host exits with
    // expectedExit (1 when a change could not be saved).
    ::testing::AssertionResult unmount(int expectedExit = 0);

    // Detaches the mount lazily (fusermount -u -z) and returns at once: the
    // host serves files still open until the last is closed. Then
    // waitForExit, which succeeds only when the host exits with
    // expectedExit.
    ::testing::AssertionResult detach();
    ::testing::AssertionResult waitForExit(int expectedExit = 0);

    // What the host wrote on standard error so far.
    std::string hostErrors() const;

    const std::string &mountPoint() const { return mountPoint_; }
    // mountPoint() + "/" + relative
    std::string path(const std::string &relative) const;
    // The host's process ID while it runs, else -1.
    pid_t pid() const { return pid_; }

private:
    void cleanUp();

    std::string workDir_;
    std::string mountPoint_;
    std::string errFile_;
    pid_t pid_ = -1;
    bool lazyDetach_ = false;
};

// One line of the mount table, unescaped.
struct MountEntry {
    std::string options;  // per-mount options: "ro,nosuid,nodev,..."
    std::string fsType;
    std::string source;        // the fsname
    std::string superOptions;  // what the file system got: "...,default_permissions"
};

// Whether path is a mount point in this process's mount table; fills entry
// with the topmost mount there.
bool findMount(const std::string &path, MountEntry *entry = nullptr);

// Whether the comma-separated list holds option exactly.
bool hasOption(const std::string &list, const std::string &option);

#endif  // ORVANE_TESTS_E2E_HOSTPROCESS_H_

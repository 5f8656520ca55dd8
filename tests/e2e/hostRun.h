// Runs orvane-mount for tests that need its exit status after an unmount,
// in the foreground (-f) or as users usually run it: without -f, libfuse
// forks, the process that was started exits once the mount is in place, and
// the mount is served by a daemon that is no child of the test. To learn
// that daemon's exit status the test process makes itself a child
// subreaper while the object lives, so that the daemon is handed to it when
// its parent exits.
//
// A HostRun always cleans up: its destructor unmounts what is still
// mounted and ends the host it started by its PID, also when the test failed
// half-way. Declare it after the TempDir that holds the mount point.
#ifndef ORVANE_TESTS_E2E_HOSTRUN_H_
#define ORVANE_TESTS_E2E_HOSTRUN_H_

#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

class HostRun {
public:
    // workDir is the host's working directory and holds its captured
    // standard error; mountPoint must exist.
    HostRun(std::string workDir, std::string mountPoint);
    ~HostRun();
    HostRun(const HostRun &) = delete;
    HostRun &operator=(const HostRun &) = delete;

    // Starts the host with options before the archive; in the background
    // without -f. Succeeds once the mount point is mounted and the process
    // that serves it is known.
    ::testing::AssertionResult start(const std::string &archive,
                                     const std::vector<std::string> &options, bool background);

    // fusermount -u once the host is idle (unmountWhenIdle); returns once
    // the kernel has let the mount go, while the host may still be writing
    // the archive.
    ::testing::AssertionResult requestUnmount();
    // Whether the host has exited; then its exit status (-1 when a signal
    // ended it) is in exitStatus. Does not wait.
    bool exited(int &exitStatus);
    // Waits until the host exits (bounded, so that a hung host fails the
    // test instead of blocking it).
    ::testing::AssertionResult waitForExit(int &exitStatus);
    // requestUnmount, then waitForExit.
    ::testing::AssertionResult unmount(int &exitStatus);

    // The PID of the process that serves the mount, while it runs; else -1.
    pid_t pid() const { return pid_; }
    // What the host wrote on standard error; in the background only what it
    // wrote before it left the foreground.
    std::string errors() const;

private:
    void cleanUp();

    std::string workDir_;
    std::string mountPoint_;
    std::string errFile_;
    pid_t pid_ = -1;
    bool subreaper_ = false;
    int oldSubreaper_ = 0;
};

#endif  // ORVANE_TESTS_E2E_HOSTRUN_H_

/*
 * Runs the host either in the foreground with -f, like Mount, or in the background, where the
 * started process mounts, hands off a daemon and exits. For the background case, start makes this
 * process a child subreaper, so the orphaned daemon is reparented here. findDaemon then locates it
 * in /proc by its parent PID and first argument, and it can be waited on like a child. pid_ tracks
 * the foreground host or the daemon and is cleared once reaped by exited or waitForExit. cleanUp
 * detaches the mount, ends a remaining host and restores the earlier subreaper setting.
 */
#include "tests/e2e/hostRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/hostProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto START_TIMEOUT = std::chrono::seconds(30);
// A host that saves the archive on exit may take longer to end, so exits get twice the start
// timeout.
constexpr auto EXIT_TIMEOUT = std::chrono::seconds(60);
constexpr auto CLEANUP_TIMEOUT = std::chrono::seconds(5);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);

// The child of this process whose first argument is the host program: the
// daemon, handed to this process when the host it started exited.
pid_t findDaemon() {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return -1;
    }
    pid_t found = -1;
    while (const struct dirent *e = readdir(proc)) {
        char *end = nullptr;
        // Only all-digit entries of /proc are processes; names such as "self" leave end at a
        // non-digit and are skipped.
        const long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) {
            continue;
        }
        const std::string base = std::string("/proc/") + e->d_name;
        std::ifstream status(base + "/status");
        std::string line;
        bool child = false;
        while (std::getline(status, line)) {
            // This matches direct children of this process, which include the daemon once it has
            // been reparented here.
            if (line.compare(0, 5, "PPid:") == 0) {
                child = std::atol(line.c_str() + 5) == static_cast<long>(getpid());
                break;
            }
        }
        // The host may have started itself again (the name in /proc/*/comm
        // then is "exe"), but it keeps its arguments.
        const std::string cmdline = readWhole(base + "/cmdline");
        // cmdline holds NUL-separated arguments, so only the first one, up to its NUL, is compared
        // with the host path.
        if (child && cmdline.compare(0, cmdline.find('\0'), hostProgram()) == 0) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

HostRun::HostRun(std::string workDir, std::string mountPoint)
    : workDir_(std::move(workDir)),
      mountPoint_(std::move(mountPoint)),
      errFile_(workDir_ + "/.hostRun.err") {}

HostRun::~HostRun() { cleanUp(); }

::testing::AssertionResult HostRun::start(const std::string &archive,
                                          const std::vector<std::string> &options,
                                          bool background) {
    if (pid_ > 0) {
        return ::testing::AssertionFailure() << "already started";
    }
    mountPoint_ = realPath(mountPoint_);
    std::vector<std::string> args;
    // Without -f the host puts itself into the background, and the spawned process is not the one
    // that serves the mount.
    if (!background) {
        args.push_back("-f");
    }
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(archive);
    args.push_back(mountPoint_);
    // subreaper_ makes sure the earlier setting is saved only once, before the first change, so
    // cleanUp restores the original value.
    if (background && !subreaper_) {
        prctl(PR_GET_CHILD_SUBREAPER, &oldSubreaper_);
        // As a subreaper, this process adopts the daemon when its starter exits, instead of
        // letting it pass to init, so findDaemon can see it and waitExit can reap it.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
            return ::testing::AssertionFailure()
                   << "cannot become a subreaper: " << strerror(errno);
        }
        subreaper_ = true;
    }
    // Standard output is discarded, and only standard error is kept for errors().
    const pid_t started = spawn(hostProgram(), args, workDir_, "/dev/null", errFile_);
    if (started < 0) {
        return ::testing::AssertionFailure() << "fork failed: " << strerror(errno);
    }
    int status = 0;
    if (background) {
        // It exits once libfuse has mounted and sent the daemon off.
        if (!waitExit(started, START_TIMEOUT, status)) {
            // The starter that is still running is tracked, so cleanUp ends it.
            pid_ = started;
            return ::testing::AssertionFailure() << "host did not go into the background in time";
        }
        if (status != 0) {
            return ::testing::AssertionFailure()
                   << "host exited with " << status << "; standard error: " << errors();
        }
        // The daemon is searched for only after the starter has been reaped, because only then has
        // it been reparented to this process.
        pid_ = findDaemon();
        if (pid_ < 0) {
            return ::testing::AssertionFailure() << "no daemon found; standard error: " << errors();
        }
        if (!findMount(mountPoint_)) {
            return ::testing::AssertionFailure() << "nothing mounted at " << mountPoint_;
        }
        return ::testing::AssertionSuccess();
    }
    // In the foreground case the spawned process is the host, and the mount is polled for as in
    // Mount::start.
    pid_ = started;
    const auto deadline = Clock::now() + START_TIMEOUT;
    while (!findMount(mountPoint_)) {
        if (waitExit(pid_, Clock::duration::zero(), status)) {
            pid_ = -1;
            return ::testing::AssertionFailure()
                   << "host exited with " << status
                   << " before mounting; standard error: " << errors();
        }
        if (Clock::now() >= deadline) {
            return ::testing::AssertionFailure() << "no mount at " << mountPoint_ << " in time";
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HostRun::requestUnmount() {
    return unmountWhenIdle(mountPoint_, workDir_);
}

bool HostRun::exited(int &exitStatus) {
    // With no host tracked, this reports an exit with -1, so a caller's polling loop stops.
    if (pid_ <= 0) {
        exitStatus = -1;
        return true;
    }
    // A zero timeout makes this a single non-blocking check that reaps the host if it has ended.
    if (waitExit(pid_, Clock::duration::zero(), exitStatus)) {
        pid_ = -1;
        return true;
    }
    return false;
}

::testing::AssertionResult HostRun::waitForExit(int &exitStatus) {
    if (pid_ <= 0) {
        return ::testing::AssertionFailure() << "no host running";
    }
    // On a timeout pid_ stays set, so cleanUp later ends the host.
    if (!waitExit(pid_, EXIT_TIMEOUT, exitStatus)) {
        return ::testing::AssertionFailure() << "host did not exit in time";
    }
    pid_ = -1;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HostRun::unmount(int &exitStatus) {
    const ::testing::AssertionResult r = requestUnmount();
    if (!r) {
        return r;
    }
    return waitForExit(exitStatus);
}

std::string HostRun::errors() const { return readWhole(errFile_); }

void HostRun::cleanUp() {
    detachMount(mountPoint_, workDir_);
    if (pid_ > 0) {
        int status;
        if (!waitExit(pid_, CLEANUP_TIMEOUT, status)) {
            endChild(pid_);
        }
        pid_ = -1;
    }
    // The subreaper value saved in start is put back only if start changed it.
    if (subreaper_) {
        prctl(PR_SET_CHILD_SUBREAPER, oldSubreaper_);
    }
}

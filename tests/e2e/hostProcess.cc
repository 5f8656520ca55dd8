/*
 * Starts, waits for and ends child processes for the end-to-end tests, and tracks a foreground
 * host mount through the kernel's mount table. spawn forks and execs with redirected standard
 * streams. waitExit polls waitpid until a deadline, and endChild escalates from SIGTERM to
 * SIGKILL. Mount::start spawns the host with -f and polls /proc/self/mountinfo until the mount
 * point appears. Mount::unmount asks the host for statfs until it is idle, then runs fusermount -u
 * and waits for the exit status. pid_ is -1 whenever no host is tracked, so start must come before
 * unmount, detach or waitForExit, and cleanUp runs from the destructor.
 */
#include "tests/e2e/hostProcess.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/tempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every polling loop below checks once per POLL_INTERVAL, so a 30 s limit allows about 3000 checks
// before giving up.
constexpr auto MOUNT_TIMEOUT = std::chrono::seconds(30);
constexpr auto EXIT_TIMEOUT = std::chrono::seconds(30);
constexpr auto CLEANUP_TIMEOUT = std::chrono::seconds(5);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);

// The mount table escapes space, tab, newline and backslash as \ooo.
std::string unescapeMountField(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash is decoded only when three octal digits follow it; for example "a\040b"
        // becomes "a b", since octal 040 is 32, a space. Any other backslash is copied unchanged.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                // This skips the three digits, and the loop's ++i then moves past the last one.
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

bool waitExit(pid_t pid, std::chrono::steady_clock::duration timeout, int &exitStatus) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so the loop keeps polling
        // until the deadline.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        // An error other than an interrupted call, such as ECHILD for a PID that is already
        // reaped, counts as ended with -1, so the caller does not wait out the whole timeout.
        if (r < 0 && errno != EINTR) {
            exitStatus = -1;
            return true;
        }
        // The deadline is checked after one waitpid, so a zero timeout still probes once; endChild
        // and start rely on this as a non-blocking check.
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

void endChild(pid_t pid) {
    int status;
    // The zero-timeout probe reaps a child that has already ended, so no signal is sent to a PID
    // that is no longer this child.
    if (waitExit(pid, std::chrono::seconds(0), status)) {
        return;
    }
    kill(pid, SIGTERM);
    if (waitExit(pid, CLEANUP_TIMEOUT, status)) {
        return;
    }
    kill(pid, SIGKILL);
    // The blocking wait after SIGKILL reaps the child, so no zombie is left behind.
    waitpid(pid, &status, 0);
}

pid_t spawn(const std::string &program, const std::vector<std::string> &args,
            const std::string &workDir, const std::string &outFile, const std::string &errFile,
            const std::vector<std::string> &env) {
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    // An inherited variable is dropped when an entry of env starts with the same name followed by
    // '='. Comparing nameLength + 1 characters includes the '=', so an env entry LSAN_OPTIONS=x
    // replaces LSAN_OPTIONS=y but leaves LSAN_OPTIONS_X alone.
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = strchr(*e, '=');
        const size_t nameLength = eq != nullptr ? static_cast<size_t>(eq - *e) : strlen(*e);
        bool replaced = false;
        for (const std::string &v : env) {
            replaced = replaced || v.compare(0, nameLength + 1, *e, nameLength + 1) == 0;
        }
        if (!replaced) {
            envp.push_back(*e);
        }
    }
    // The replacements are appended after the variables that were kept.
    for (const std::string &v : env) {
        envp.push_back(const_cast<char *>(v.c_str()));
    }
    envp.push_back(nullptr);

    // If fork fails, -1 is returned like a PID, and callers check for a negative value and read
    // errno.
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // In the child, failing to open a file, duplicate a descriptor or change directory ends it
    // with status 127, which waitExit then reports as that exit status.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(workDir.c_str()) != 0) {
        _exit(127);
    }
    // execvpe returns only when it fails, so the _exit below is reached only then.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string realPath(const std::string &path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return path;
    }
    return resolved;
}

bool programInPath(const std::string &name) {
    const char *path = std::getenv("PATH");
    // When PATH is unset, the search falls back to /usr/bin:/bin. Empty entries are skipped
    // instead of being taken as the current directory.
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string fuseUnavailableReason() {
    // The checks run in order and report the first missing requirement; the descriptor only probes
    // access and is closed at once.
    const int fd = open("/dev/fuse", O_RDWR);
    if (fd < 0) {
        return std::string("cannot open /dev/fuse: ") + strerror(errno);
    }
    close(fd);
    if (!programInPath("fusermount")) {
        return "fusermount is not installed";
    }
    if (access(hostProgram(), X_OK) != 0) {
        return std::string("host program missing: ") + hostProgram();
    }
    return "";
}

bool e2eStrict() {
    const char *value = std::getenv(E2E_STRICT_VARIABLE);
    // Any nonempty value other than "0" counts as strict, for example "1" or "false".
    return value != nullptr && *value != '\0' && strcmp(value, "0") != 0;
}

std::string e2eStrictNote() {
    return std::string(" (") + E2E_STRICT_VARIABLE + " is set: the end-to-end tests must run here)";
}

const char *hostProgram() { return ORVANE_MOUNT_PROGRAM; }

ProcessResult runProgram(const std::string &program, const std::vector<std::string> &args,
                         const std::string &workDir) {
    // Captured apart from workDir, which the program may list or archive.
    const TempDir capture;
    // Both files are read before capture goes out of scope at return.
    const std::string outFile = capture.file("out");
    const std::string errFile = capture.file("err");
    ProcessResult result;
    const pid_t pid = spawn(program, args, workDir, outFile, errFile);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed: " << strerror(errno);
        return result;
    }
    // On a timeout the child is ended and -1 is recorded, but whatever it wrote so far is still
    // read below.
    if (!waitExit(pid, EXIT_TIMEOUT, result.exitStatus)) {
        ADD_FAILURE() << program << " did not end in time";
        endChild(pid);
        result.exitStatus = -1;
    }
    result.out = readWhole(outFile);
    result.err = readWhole(errFile);
    return result;
}

size_t lineCount(const std::string &text) {
    size_t lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    // For example, "a\nb" has one newline plus an unterminated last line, giving 2, while "" gives
    // 0.
    if (!text.empty() && text.back() != '\n') {
        ++lines;
    }
    return lines;
}

bool findMount(const std::string &path, MountEntry *entry) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    bool found = false;
    // A later line for the same point is mounted over an earlier one.
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        MountEntry current;
        // A mountinfo line starts with mount ID, parent ID, major:minor, root, mount point and
        // per-mount options. Optional fields follow, then "-", the file system type, the source
        // and the super-block options.
        fields >> id >> parent >> device >> root >> point >> current.options;
        if (unescapeMountField(point) != path) {
            continue;
        }
        std::string word;
        // The optional fields vary in number and end at the lone "-", so words are skipped up to
        // it.
        while (fields >> word && word != "-") {
        }
        fields >> current.fsType >> current.source >> current.superOptions;
        current.source = unescapeMountField(current.source);
        // Scanning continues instead of returning, so the last matching line, which is the topmost
        // mount, is the one that fills entry.
        found = true;
        if (entry != nullptr) {
            *entry = current;
        }
    }
    return found;
}

bool hasOption(const std::string &list, const std::string &option) {
    std::istringstream options(list);
    std::string one;
    while (std::getline(options, one, ',')) {
        if (one == option) {
            return true;
        }
    }
    return false;
}

// Standard error goes to a hidden file in workDir, so hostErrors can read it while the host is
// still running.
Mount::Mount(std::string workDir, std::string mountPoint)
    : workDir_(std::move(workDir)),
      mountPoint_(std::move(mountPoint)),
      errFile_(workDir_ + "/.host.err") {}

Mount::~Mount() { cleanUp(); }

::testing::AssertionResult Mount::start(const std::string &archive,
                                        const std::vector<std::string> &options) {
    if (pid_ > 0) {
        return ::testing::AssertionFailure() << "already started";
    }
    // The mount table shows the resolved path.
    mountPoint_ = realPath(mountPoint_);
    // The -f flag keeps the host in the foreground, so the spawned PID is the host itself and can
    // be waited on directly.
    std::vector<std::string> args{"-f"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(archive);
    args.push_back(mountPoint_);
    std::vector<std::string> env;
    // The host gets a LeakSanitizer suppressions file through its environment only when
    // expectLazyDetach was called before start.
    if (lazyDetach_) {
        env.push_back(std::string("LSAN_OPTIONS=suppressions=") + LAZY_UNMOUNT_SUPPRESSIONS);
    }
    pid_ = spawn(hostProgram(), args, workDir_, workDir_ + "/.host.out", errFile_, env);
    if (pid_ < 0) {
        return ::testing::AssertionFailure() << "fork failed: " << strerror(errno);
    }
    // The loop ends in one of three ways: the mount appears, the host exits (it is reaped and pid_
    // is cleared), or the deadline passes. After a timeout pid_ stays set, so the destructor ends
    // the host.
    const auto deadline = Clock::now() + MOUNT_TIMEOUT;
    for (;;) {
        if (findMount(mountPoint_)) {
            return ::testing::AssertionSuccess();
        }
        int status;
        if (waitExit(pid_, std::chrono::seconds(0), status)) {
            pid_ = -1;
            return ::testing::AssertionFailure()
                   << "host exited with " << status
                   << " before mounting; standard error: " << hostErrors();
        }
        if (Clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "no mount at " << mountPoint_ << " in time; standard "
                   << "error: " << hostErrors();
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

::testing::AssertionResult Mount::unmount(int expectedExit) {
    if (pid_ <= 0) {
        return ::testing::AssertionFailure() << "not mounted";
    }
    // Order matters here: the host must be idle before fusermount -u, and only after the unmount
    // does the host leave its loop, so waiting for the exit comes last.
    const ::testing::AssertionResult unmounted = unmountWhenIdle(mountPoint_, workDir_);
    if (!unmounted) {
        return unmounted;
    }
    return waitForExit(expectedExit);
}

::testing::AssertionResult Mount::detach() {
    if (pid_ <= 0) {
        return ::testing::AssertionFailure() << "not mounted";
    }
    // -z detaches lazily, so this succeeds even while files are open. pid_ stays set, because the
    // host keeps running until waitForExit reaps it.
    const ProcessResult fusermount = runProgram("fusermount", {"-u", "-z", mountPoint_}, workDir_);
    if (fusermount.exitStatus != 0) {
        return ::testing::AssertionFailure()
               << "fusermount -u -z failed (" << fusermount.exitStatus << "): " << fusermount.err;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Mount::waitForExit(int expectedExit) {
    if (pid_ <= 0) {
        return ::testing::AssertionFailure() << "no host running";
    }
    int status;
    // On a timeout pid_ stays set, so cleanUp can later end the host.
    if (!waitExit(pid_, EXIT_TIMEOUT, status)) {
        return ::testing::AssertionFailure() << "host did not exit after unmount";
    }
    pid_ = -1;
    if (status != expectedExit) {
        return ::testing::AssertionFailure()
               << "host exited with " << status << ", not " << expectedExit
               << "; standard error: " << hostErrors();
    }
    return ::testing::AssertionSuccess();
}

std::string Mount::hostErrors() const { return readWhole(errFile_); }

std::string Mount::path(const std::string &relative) const { return mountPoint_ + "/" + relative; }

::testing::AssertionResult waitUntilIdle(const std::string &mountPoint) {
    // Asked from a child, which can be ended while a hung host leaves it
    // waiting for the answer.
    const pid_t asker = fork();
    if (asker < 0) {
        return ::testing::AssertionFailure() << "fork failed: " << strerror(errno);
    }
    // The child's statfs blocks until the host answers it, and only whether the child ends in time
    // matters.
    if (asker == 0) {
        struct statfs st;
        _exit(statfs(mountPoint.c_str(), &st) == 0 ? 0 : 1);
    }
    int answered;
    // On a timeout the asker, which may be stuck in statfs, is ended; the host is left for the
    // caller's cleanup.
    if (!waitExit(asker, EXIT_TIMEOUT, answered)) {
        endChild(asker);
        return ::testing::AssertionFailure()
               << "the host did not answer statfs on " << mountPoint << " in time";
    }
    // Once the host has ended, statfs fails at once, and nothing is left to
    // wait for.
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult unmountWhenIdle(const std::string &mountPoint,
                                           const std::string &workDir) {
    const ::testing::AssertionResult idle = waitUntilIdle(mountPoint);
    if (!idle) {
        return idle;
    }
    const ProcessResult fusermount = runProgram("fusermount", {"-u", mountPoint}, workDir);
    if (fusermount.exitStatus != 0) {
        return ::testing::AssertionFailure()
               << "fusermount -u failed (" << fusermount.exitStatus << "): " << fusermount.err;
    }
    return ::testing::AssertionSuccess();
}

void detachMount(const std::string &mountPoint, const std::string &workDir) {
    // There are two attempts: fusermount -u -z first, then umount2 with MNT_DETACH if the mount is
    // still listed. Their results are not checked, so a failure here never stops the cleanup.
    if (findMount(mountPoint)) {
        runProgram("fusermount", {"-u", "-z", mountPoint}, workDir);
        if (findMount(mountPoint)) {
            umount2(mountPoint.c_str(), MNT_DETACH);
        }
    }
}

void Mount::cleanUp() {
    // The mount is detached first so that the host's loop ends and it can exit by itself within
    // CLEANUP_TIMEOUT; only a host that stays is signalled.
    detachMount(mountPoint_, workDir_);
    if (pid_ > 0) {
        int status;
        if (!waitExit(pid_, CLEANUP_TIMEOUT, status)) {
            endChild(pid_);
        }
        pid_ = -1;
    }
}

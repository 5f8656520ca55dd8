/*
 * Starts a built tool as a child process, with any emulator words placed before its path, standard
 * input from /dev/null, and standard output and error sent to files in a temporary directory kept
 * apart from the working directory. The parent polls the child until it ends or a deadline passes,
 * killing it on timeout. It then fills a ToolResult with the exit status, the peak resident memory
 * that wait4 reports and the text of both captured files.
 */
#include "tests/tools/toolProcess.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/tempDir.h"
#include "toolPaths.h"

namespace {

using Clock = std::chrono::steady_clock;

// How late the parent may notice the child's end: each poll that finds it still running sleeps
// this long.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(5);

// The emulator's command line; empty when the tools run natively.
std::vector<std::string> emulatorWords() {
    // The loop stops at the first null pointer, so the build's word list must end with one; when
    // the tools run natively the list holds only that null.
    static const char *const words[] = ORVANE_TOOL_EMULATOR_WORDS;
    std::vector<std::string> out;
    for (const char *const *w = words; *w != nullptr; ++w) {
        out.push_back(*w);
    }
    return out;
}

// Read in binary so the captured bytes are compared exactly; a file that cannot be opened gives an
// empty string.
std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

const char *dumpProgram() { return ORVANE_DUMP_PROGRAM; }

const char *fillProgram() { return ORVANE_FILL_PROGRAM; }

ToolResult runTool(const std::string &program, const std::vector<std::string> &args,
                   const std::string &workDir, int timeoutSeconds) {
    // Captured apart from workDir, which the tool may write into.
    const TempDir capture;
    const std::string outFile = capture.file("out");
    const std::string errFile = capture.file("err");

    std::vector<std::string> words = emulatorWords();
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    // Everything the child needs is made before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<char *> argv;
    for (std::string &w : words) {
        // The pointers go into the strings held by words, which lives until runTool returns, so
        // argv stays valid in the child after fork.
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);

    ToolResult result;
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed: " << strerror(errno);
        return result;
    }
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(workDir.c_str()) != 0) {
            // Exit status 127 marks a child that could not redirect its streams or enter workDir,
            // and it shows in exitStatus as such.
            _exit(127);
        }
        // The tool is a path, so only an emulator named without one is
        // looked up in PATH.
        execvp(argv[0], argv.data());
        _exit(127);
    }

    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    struct rusage usage = {};
    for (;;) {
        // WNOHANG lets the loop check the deadline between polls; when the child is reaped, usage
        // receives its resource use, peak memory included. EINTR only repeats the poll.
        const pid_t r = wait4(pid, &status, WNOHANG, &usage);
        if (r == pid) {
            result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (r < 0 && errno != EINTR) {
            ADD_FAILURE() << "wait4 failed: " << strerror(errno);
            break;
        }
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << program << " did not end within " << timeoutSeconds << " s";
            kill(pid, SIGKILL);
            // A blocking wait after SIGKILL reaps the killed child, so no zombie stays and usage
            // is still filled.
            wait4(pid, &status, 0, &usage);
            result.exitStatus = -1;
            break;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    // ru_maxrss is in kibibytes on Linux, which matches the field's name.
    result.maxRssKiB = usage.ru_maxrss;
    result.out = readWhole(outFile);
    result.err = readWhole(errFile);
    return result;
}

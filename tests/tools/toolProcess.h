// Runs a built tool (archive-dump, archive-fill) as a process, for the tests
// of exit statuses, usage lines and what the real program writes.
//
// Programs are named by the path that the build gives (never looked up in
// PATH). When the tests are cross-compiled and run under an emulator, the
// build passes the emulator's command line too and the tool runs under it.
#ifndef ORVANE_TESTS_TOOLS_TOOLPROCESS_H_
#define ORVANE_TESTS_TOOLS_TOOLPROCESS_H_

#include <string>
#include <vector>

struct ToolResult {
    // The exit status, or -1 when the tool was ended by a signal, could not
    // be started, or did not end in time (it is killed then).
    int exitStatus = -1;
    std::string out;
    std::string err;
    // Peak resident memory of the tool (and its emulator, if any).
    long maxRssKiB = 0;
};

// The paths of the programs under test.
const char *dumpProgram();
const char *fillProgram();

// Runs program with args (args[0] is the first argument) in workDir, with
// standard input from /dev/null and the environment of the test; fails the
// test when it does not end within timeoutSeconds.
ToolResult runTool(const std::string &program, const std::vector<std::string> &args,
                   const std::string &workDir, int timeoutSeconds = 30);

#endif  // ORVANE_TESTS_TOOLS_TOOLPROCESS_H_

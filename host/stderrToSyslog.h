// A host in the background has no standard error: libfuse points it at
// /dev/null when the program leaves the foreground. What the library
// reports when the mount ends, the one thing that tells the user that
// changes were lost, would vanish there, so it goes to syslog, as FUSE
// daemons report. While a StderrToSyslog lives, whatever is written to file
// descriptor 2 goes to a temporary file; when it goes, fd 2 is put back and
// each line that was written is passed to syslog at LOG_ERR, unchanged but
// for its newline, and to the restored standard error.
//
// The library prints a line for each node it cannot save, so the lines go
// to a file rather than a pipe, which would block the writer once full.
#ifndef ORVANE_HOST_STDERRTOSYSLOG_H_
#define ORVANE_HOST_STDERRTOSYSLOG_H_

#include <cstdio>

class StderrToSyslog {
public:
    // Opens the system log under `ident` (usually the program's name), which
    // must stay valid until the object goes, and starts capturing.
    explicit StderrToSyslog(const char *ident);
    ~StderrToSyslog();
    StderrToSyslog(const StderrToSyslog &) = delete;
    StderrToSyslog &operator=(const StderrToSyslog &) = delete;

    // False when no temporary file could be made or fd 2 could not be moved
    // to it: lines then go where standard error goes, and the caller logs
    // what it must itself.
    bool capturing() const { return capture_ != nullptr; }

private:
    FILE *capture_ = nullptr;
    int savedStderr_ = -1;
};

#endif  // ORVANE_HOST_STDERRTOSYSLOG_H_

// A host in the background has no standard error: libfuse points it at
// /dev/null when the program leaves the foreground. What the library
// reports when the mount ends, the one thing that tells the user that
// changes were lost, would vanish there, so it goes to syslog, as FUSE
// daemons report. While a StderrToSyslog captures, whatever is written to
// file descriptor 2 goes to a file in memory; release() puts fd 2 back and
// passes each line that was written to syslog at LOG_ERR, unchanged but for
// its newline, and to the restored standard error.
//
// The file lives in memory (memfd_create), not in /tmp: the save that
// fails may be failing because a disk is full, and /tmp may be on it. The
// library prints a line for each node it cannot save, so the lines go to a
// file rather than a pipe, which would block the writer, this very thread,
// once full. A capture can still fail (no memfd, writes refused by a file
// size limit), so release() says how many lines it passed on, and the
// caller logs what it must itself when that is none.
#ifndef ORVANE_HOST_STDERRTOSYSLOG_H_
#define ORVANE_HOST_STDERRTOSYSLOG_H_

#include <cstddef>

class StderrToSyslog {
public:
    // Opens the system log under `ident` (usually the program's name), which
    // must stay valid until the object goes, and starts capturing. When no
    // file can be made or fd 2 cannot be moved to it, lines go where
    // standard error goes.
    explicit StderrToSyslog(const char *ident);
    // Releases if that was not done, then closes the system log.
    ~StderrToSyslog();
    StderrToSyslog(const StderrToSyslog &) = delete;
    StderrToSyslog &operator=(const StderrToSyslog &) = delete;

    // Ends the capture and passes the captured lines on. Returns how many
    // lines went to syslog: 0 when there was no capture, when nothing was
    // written, or when what was written did not reach the file. Later calls
    // return 0. The system log stays open for the caller's own lines.
    size_t release();

private:
    int capture_ = -1;
    int savedStderr_ = -1;
};

#endif  // ORVANE_HOST_STDERRTOSYSLOG_H_

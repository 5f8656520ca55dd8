/*
 * Moves fd 2 onto an anonymous memory file at construction, keeping a close-on-exec copy of the
 * old fd 2. release() moves fd 2 back, rewinds the file and forwards its lines. Only lines written
 * between the two reach the file, and capture_ >= 0 is the one sign that a capture is running.
 */
#include "host/stderrToSyslog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

StderrToSyslog::StderrToSyslog(const char *ident) {
    openlog(ident, LOG_PID, LOG_USER);
    const int capture = memfd_create("stderr", MFD_CLOEXEC);
    if (capture < 0) {
        return;
    }
    // Output that stdio buffered before the capture goes to the old standard error, not into the
    // file.
    fflush(stderr);
    // The copy is taken at fd 3 or above and closes on exec. On any failure both descriptors are
    // closed and capture_ stays -1, so release() returns 0 at once.
    savedStderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (savedStderr_ < 0 || dup2(capture, STDERR_FILENO) < 0) {
        if (savedStderr_ >= 0) {
            close(savedStderr_);
            savedStderr_ = -1;
        }
        close(capture);
        return;
    }
    capture_ = capture;
}

StderrToSyslog::~StderrToSyslog() {
    release();
    closelog();
}

size_t StderrToSyslog::release() {
    if (capture_ < 0) {
        return 0;
    }
    // Lines still buffered in stdio must reach the memory file before fd 2 is moved back, or they
    // would go straight to the old standard error.
    fflush(stderr);
    dup2(savedStderr_, STDERR_FILENO);
    close(savedStderr_);
    savedStderr_ = -1;
    // fd 2 wrote through the same open file description, so its offset is
    // at the end; reading starts again from the first line.
    const int capture = capture_;
    // Cleared before reading, so a later call and the destructor's call return 0 without touching
    // descriptors.
    capture_ = -1;
    FILE *lines = lseek(capture, 0, SEEK_SET) == 0 ? fdopen(capture, "r") : nullptr;
    if (lines == nullptr) {
        close(capture);
        return 0;
    }
    size_t passed = 0;
    char *line = nullptr;
    size_t size = 0;
    ssize_t length;
    while ((length = getline(&line, &size, lines)) > 0) {
        if (line[length - 1] == '\n') {
            line[length - 1] = '\0';
        }
        syslog(LOG_ERR, "%s", line);
        fprintf(stderr, "%s\n", line);
        ++passed;
    }
    free(line);
    // fclose also closes the capture descriptor, since fdopen took it over.
    fclose(lines);
    return passed;
}

#include "host/stderrToSyslog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

StderrToSyslog::StderrToSyslog(const char *ident) {
    openlog(ident, LOG_PID, LOG_USER);
    FILE *capture = tmpfile();
    if (capture == nullptr) {
        return;
    }
    fflush(stderr);
    savedStderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (savedStderr_ < 0 || dup2(fileno(capture), STDERR_FILENO) < 0) {
        if (savedStderr_ >= 0) {
            close(savedStderr_);
            savedStderr_ = -1;
        }
        fclose(capture);
        return;
    }
    capture_ = capture;
}

StderrToSyslog::~StderrToSyslog() {
    if (capture_ != nullptr) {
        fflush(stderr);
        dup2(savedStderr_, STDERR_FILENO);
        close(savedStderr_);
        // fd 2 wrote through the same open file description, so its offset
        // is at the end; reading starts again from the first line.
        rewind(capture_);
        char *line = nullptr;
        size_t size = 0;
        ssize_t length;
        while ((length = getline(&line, &size, capture_)) > 0) {
            if (line[length - 1] == '\n') {
                line[length - 1] = '\0';
            }
            syslog(LOG_ERR, "%s", line);
            fprintf(stderr, "%s\n", line);
        }
        free(line);
        fclose(capture_);
    }
    closelog();
}

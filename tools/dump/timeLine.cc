/*
 * Turns a time into a local date, time and UTC offset with localtime and strftime and prints them
 * as one line. printTime wraps whole seconds into a timespec.
 */
#include "tools/dump/timeLine.h"

#include <cerrno>
#include <cstring>

bool printTimespec(FILE *out, FILE *err, const char *label, const struct timespec &time) {
    // errno is cleared first and saved before fprintf, so the message reports localtime's own
    // error.
    errno = 0;
    const struct tm *local = localtime(&time.tv_sec);
    if (local == nullptr) {
        const int savedErrno = errno;
        fprintf(err, "localtime: %s\n", strerror(savedErrno));
        return false;
    }
    char dateTime[512];
    char zone[16];
    if (strftime(dateTime, sizeof dateTime, "%Y-%m-%d %H:%M:%S", local) == 0 ||
        strftime(zone, sizeof zone, "%z", local) == 0) {
        fputs("strftime returned 0", err);
        return false;
    }
    fprintf(out, "      %s%s.%09lu %s\n", label, dateTime, static_cast<unsigned long>(time.tv_nsec),
            zone);
    return true;
}

bool printTime(FILE *out, FILE *err, const char *label, int64_t seconds) {
    struct timespec time = {};
    time.tv_sec = static_cast<time_t>(seconds);
    return printTimespec(out, err, label, time);
}

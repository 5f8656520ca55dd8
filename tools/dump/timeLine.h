// The time lines of archive-dump: a label, the local date and time with
// nanoseconds, and the offset from UTC,
//
//       mtime:   2021-03-04 05:06:08.000000000 +0000
//
// in the local time zone (TZ).
#ifndef ORVANE_TOOLS_DUMP_TIMELINE_H_
#define ORVANE_TOOLS_DUMP_TIMELINE_H_

#include <cstdint>
#include <cstdio>
#include <ctime>

// Prints one line on out. When the time cannot be converted to local time
// or formatted, prints the reason on err instead ("localtime: " and the
// system's error text, or "strftime returned 0" without a line end) and
// returns false; the listing must then end with status 1.
bool printTimespec(FILE *out, FILE *err, const char *label, const struct timespec &time);

// The same for whole seconds: nine zeros after the point.
bool printTime(FILE *out, FILE *err, const char *label, int64_t seconds);

#endif  // ORVANE_TOOLS_DUMP_TIMELINE_H_

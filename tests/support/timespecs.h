// Comparisons of struct timespec for tests that check which times a call
// set, and the clock they are read against.
#ifndef ORVANE_TESTS_SUPPORT_TIMESPECS_H_
#define ORVANE_TESTS_SUPPORT_TIMESPECS_H_

#include <time.h>

inline struct timespec clockNow() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

inline bool notBefore(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

inline bool sameTime(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

#endif  // ORVANE_TESTS_SUPPORT_TIMESPECS_H_

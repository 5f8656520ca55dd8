// Test-only view into a DataNode: its life-cycle state and open count. The
// open-count limit of 2147483647 cannot be reached by opening that often in
// a test, so the count can also be set directly.
#ifndef ORVANE_TESTS_TREE_DATANODETESTACCESS_H_
#define ORVANE_TESTS_TREE_DATANODETESTACCESS_H_

#include <ostream>

#include "tree/dataNode.h"

class DataNodeTestAccess {
public:
    static NodeState state(const DataNode &n) { return n._state; }
    static int openCount(const DataNode &n) { return n._open_count; }
    static void setOpenCount(DataNode &n, int count) { n._open_count = count; }
    static bool hasBuffer(const DataNode &n) { return n._buffer != nullptr; }
};

inline std::ostream &operator<<(std::ostream &out, NodeState s) {
    switch (s) {
    case NodeState::CLOSED:
        return out << "CLOSED";
    case NodeState::LOADED:
        return out << "LOADED";
    case NodeState::VIRTUAL_SYMLINK:
        return out << "VIRTUAL_SYMLINK";
    case NodeState::MODIFIED:
        return out << "MODIFIED";
    case NodeState::CREATED:
        return out << "CREATED";
    }
    return out << "NodeState(" << static_cast<int>(s) << ")";
}

inline bool operator==(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

inline bool operator<=(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

inline std::ostream &operator<<(std::ostream &out, const struct timespec &t) {
    return out << t.tv_sec << "s+" << t.tv_nsec << "ns";
}

#endif  // ORVANE_TESTS_TREE_DATANODETESTACCESS_H_

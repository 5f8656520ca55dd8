// A file descriptor closed when it goes, unless it was released.
//
// Threads: none of its own.
#ifndef ORVANE_TREE_DESCRIPTOR_H_
#define ORVANE_TREE_DESCRIPTOR_H_

#include <unistd.h>

#include <utility>

class Descriptor {
public:
    // fd may be -1: nothing to close.
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }
    // Hands the descriptor over; -1 is left, and nothing is closed.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

#endif  // ORVANE_TREE_DESCRIPTOR_H_

// A FILE* whose output a test reads back as a string: the tools' work
// functions write their listing and messages to streams.
#ifndef ORVANE_TESTS_TOOLS_CAPTUREDSTREAM_H_
#define ORVANE_TESTS_TOOLS_CAPTUREDSTREAM_H_

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

class CapturedStream {
public:
    CapturedStream() : file_(open_memstream(&buffer_, &size_)) {
        if (file_ == nullptr) {
            throw std::runtime_error("open_memstream failed");
        }
    }
    ~CapturedStream() {
        fclose(file_);
        free(buffer_);
    }
    CapturedStream(const CapturedStream &) = delete;
    CapturedStream &operator=(const CapturedStream &) = delete;

    FILE *file() { return file_; }

    // Everything written so far.
    std::string text() {
        fflush(file_);
        return std::string(buffer_, size_);
    }

private:
    char *buffer_ = nullptr;
    size_t size_ = 0;
    FILE *file_;
};

#endif  // ORVANE_TESTS_TOOLS_CAPTUREDSTREAM_H_

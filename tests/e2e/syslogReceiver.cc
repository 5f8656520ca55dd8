#include "tests/e2e/syslogReceiver.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char LOG_PATH[] = "/dev/log";

}  // namespace

SyslogReceiver::SyslogReceiver() {
    struct stat st;
    if (lstat(LOG_PATH, &st) == 0) {
        error_ = std::string(LOG_PATH) + " exists: a system logger may be listening there";
        return;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error_ = std::string("socket: ") + strerror(errno);
        return;
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, LOG_PATH, sizeof(LOG_PATH));
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        error_ = std::string("cannot bind ") + LOG_PATH + ": " + strerror(errno);
        close(fd);
        return;
    }
    fd_ = fd;
}

SyslogReceiver::~SyslogReceiver() {
    if (fd_ >= 0) {
        close(fd_);
        unlink(LOG_PATH);
    }
}

std::vector<std::string> SyslogReceiver::take() {
    std::vector<std::string> messages;
    if (fd_ < 0) {
        return messages;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n < 0) {
            break;
        }
        messages.emplace_back(buf, static_cast<size_t>(n));
    }
    return messages;
}

std::string syslogText(const std::string &message) {
    const size_t start = message.find("]: ");
    return start == std::string::npos ? "" : message.substr(start + 3);
}

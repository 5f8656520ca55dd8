/*
 * Takes over /dev/log for a test. The constructor binds a nonblocking datagram socket there when
 * the path is absent or is a stale socket file. Otherwise it records in error_ why not, and sets
 * foreign_ when something still receives there. take() drains whatever has queued up, and the
 * destructor closes and unlinks only a socket it bound itself.
 */
#include "tests/e2e/syslogReceiver.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string errorText() { return strerror(errno); }

struct sockaddr_un logAddress() {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, SYSLOG_SOCKET, sizeof(SYSLOG_SOCKET));
    return addr;
}

}  // namespace

SyslogReceiver::SyslogReceiver() {
    struct stat st;
    if (lstat(SYSLOG_SOCKET, &st) != 0) {
        if (errno != ENOENT) {
            error_ = std::string("cannot look at ") + SYSLOG_SOCKET + ": " + errorText();
            return;
        }
        bindSocket();
        return;
    }
    // Whether anyone receives there: connecting a datagram socket succeeds
    // when a datagram socket is bound at the path (a stream socket, which
    // syslog(3) also uses, answers EPROTOTYPE), and is refused for a socket
    // file that no one is bound to any more.
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        error_ = std::string("socket: ") + errorText();
        return;
    }
    const struct sockaddr_un addr = logAddress();
    const int connected =
        connect(probe, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr));
    // errno is saved before close, which may overwrite it.
    const int connectError = errno;
    close(probe);
    const bool live = connected == 0 || connectError == EPROTOTYPE;
    if (live) {
        foreign_ = true;
        error_ = std::string("a system logger listens at ") + SYSLOG_SOCKET;
        return;
    }
    // Only a socket file that refused the connection counts as stale; a regular file or any other
    // error is left alone.
    if (connectError != ECONNREFUSED || !S_ISSOCK(st.st_mode)) {
        error_ =
            std::string(SYSLOG_SOCKET) + " exists and takes no messages: " + strerror(connectError);
        return;
    }
    // Left by a run that ended before it could remove it.
    if (unlink(SYSLOG_SOCKET) != 0 && errno != ENOENT) {
        error_ = std::string("cannot remove the stale ") + SYSLOG_SOCKET + ": " + errorText();
        return;
    }
    bindSocket();
}

void SyslogReceiver::bindSocket() {
    // Nonblocking, so that take() stops when the queue is empty instead of waiting.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error_ = std::string("socket: ") + errorText();
        return;
    }
    const struct sockaddr_un addr = logAddress();
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        error_ = std::string("cannot bind ") + SYSLOG_SOCKET + ": " + errorText();
        close(fd);
        return;
    }
    fd_ = fd;
}

SyslogReceiver::~SyslogReceiver() {
    if (fd_ >= 0) {
        close(fd_);
        unlink(SYSLOG_SOCKET);
    }
}

std::vector<std::string> SyslogReceiver::take() {
    std::vector<std::string> messages;
    if (fd_ < 0) {
        return messages;
    }
    char buf[65536];
    for (;;) {
        // Each recv returns one whole datagram; with the socket nonblocking, an empty queue fails
        // with EAGAIN and ends the loop, as does any other error.
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n < 0) {
            break;
        }
        messages.emplace_back(buf, static_cast<size_t>(n));
    }
    return messages;
}

std::string syslogText(const std::string &message) {
    // For "<11>stamp host[42]: hi", the first "]: " is found and the result is "hi".
    const size_t start = message.find("]: ");
    return start == std::string::npos ? "" : message.substr(start + 3);
}

// Stands in for a syslog daemon while a test runs: binds a datagram socket
// at /dev/log, where syslog(3) sends its messages. Only where no /dev/log
// exists (a real daemon's messages are not the test's to take), and the
// socket is removed again when the object goes. error() says why it could
// not be had; a test then skips.
#ifndef ORVANE_TESTS_E2E_SYSLOGRECEIVER_H_
#define ORVANE_TESTS_E2E_SYSLOGRECEIVER_H_

#include <string>
#include <vector>

class SyslogReceiver {
public:
    SyslogReceiver();
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver &) = delete;
    SyslogReceiver &operator=(const SyslogReceiver &) = delete;

    bool listening() const { return fd_ >= 0; }
    // Why not; empty while listening.
    const std::string &error() const { return error_; }

    // Every message received so far and not taken yet, as sent: the
    // priority in angle brackets, a time stamp, the sender's name and PID,
    // ": " and the text. Does not wait: a sender that has exited has
    // delivered all it sent.
    std::vector<std::string> take();

private:
    int fd_ = -1;
    std::string error_;
};

// The text of a message that take() returned: what follows the sender's
// "name[pid]: ". Empty when the message has no such part.
std::string syslogText(const std::string &message);

#endif  // ORVANE_TESTS_E2E_SYSLOGRECEIVER_H_

// Stands in for a syslog daemon while a test runs: binds a datagram socket
// at /dev/log, where syslog(3) sends its messages. Only where no receiver
// listens there (a real daemon's messages are not the test's to take); a
// socket file that no one is bound to any more, as a run killed midway
// leaves behind, is replaced. The socket is removed again when the object
// goes. error() says why it could not be had; a test then skips when
// another receiver listens (foreign()), and treats anything else as a
// missing requirement.
#ifndef ORVANE_TESTS_E2E_SYSLOGRECEIVER_H_
#define ORVANE_TESTS_E2E_SYSLOGRECEIVER_H_

#include <string>
#include <vector>

// Where syslog(3) sends its messages.
constexpr char SYSLOG_SOCKET[] = "/dev/log";

class SyslogReceiver {
public:
    SyslogReceiver();
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver &) = delete;
    SyslogReceiver &operator=(const SyslogReceiver &) = delete;

    bool listening() const { return fd_ >= 0; }
    // Whether another receiver listens at SYSLOG_SOCKET.
    bool foreign() const { return foreign_; }
    // Why not listening; empty while listening.
    const std::string &error() const { return error_; }

    // Every message received so far and not taken yet, as sent: the
    // priority in angle brackets, a time stamp, the sender's name and PID,
    // ": " and the text. Does not wait: a sender that has exited has
    // delivered all it sent.
    std::vector<std::string> take();

private:
    // Binds fd_ at SYSLOG_SOCKET, which must be free; sets error_ if not.
    void bindSocket();

    int fd_ = -1;
    bool foreign_ = false;
    std::string error_;
};

// The text of a message that take() returned: what follows the sender's
// "name[pid]: ". Empty when the message has no such part.
std::string syslogText(const std::string &message);

#endif  // ORVANE_TESTS_E2E_SYSLOGRECEIVER_H_

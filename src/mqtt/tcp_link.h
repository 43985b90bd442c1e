#pragma once
// The TCP connection under an MQTT session: opened non-blocking within a deadline.

#include <chrono>
#include <cstdint>
#include <string>

#include "result.h"

// An owned socket, closed when it goes.
class SocketFd {
public:
    SocketFd() = default;
    explicit SocketFd(int fd) : fd_(fd) {}
    SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
    SocketFd& operator=(SocketFd&& other) noexcept;
    ~SocketFd();

    int get() const { return fd_; }
    int release();

private:
    int fd_ = -1;
};

// Tries every address of `host` in turn until one accepts. The error is the connection error
// text the user sees: a failed lookup, the last address's refusal, or the network timeout.
Result<SocketFd, std::string> connect_tcp(const std::string& host, std::uint16_t port,
                                          std::chrono::steady_clock::time_point deadline);

// Milliseconds left until `deadline` for poll(2), rounded up and never negative.
int poll_timeout_ms(std::chrono::steady_clock::time_point deadline);

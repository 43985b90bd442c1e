#pragma once
// An owned file descriptor, closed when it goes.

#include <unistd.h>
#include <utility>

namespace zarvo {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    // -1 when nothing is held.
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now, so that a failed close (data not saved) can be reported.
    bool close() { return ::close(release()) == 0; }

private:
    int fd_ = -1;
};

}  // namespace zarvo

#pragma once
// Where a client reads the time and waits on its link. Unset in the options, it is the system's steady
// clock; a test may give one that it moves on itself, so that the client's deadlines pass without being
// waited out.

#include <chrono>
#include <optional>

struct pollfd;

namespace zarvo::mqtt {

class TimeSource {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~TimeSource() = default;
    virtual time_point now() = 0;
    // Waits until `target` is ready as poll(2) says, or until `deadline` (none: no limit) has come, and
    // gives what poll(2) gives. It may return 0 early: the caller looks at the time again.
    virtual int wait(pollfd& target, std::optional<time_point> deadline) = 0;
};

}  // namespace zarvo::mqtt

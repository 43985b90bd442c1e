#pragma once
// The options' time source, or the system's steady clock where they give none.

#include <chrono>
#include <optional>
#include <poll.h>

#include "base/tcp_connect.h"
#include "mqtt/options.h"
#include "mqtt/time_source.h"

namespace zarvo::mqtt {

class Time {
public:
    using time_point = std::chrono::steady_clock::time_point;

    explicit Time(const Options& options) : source_(options.time_source.get()) {}

    time_point now() const { return source_ ? source_->now() : std::chrono::steady_clock::now(); }
    int wait(pollfd& target, std::optional<time_point> deadline) const {
        if (source_) return source_->wait(target, deadline);
        return ::poll(&target, 1, deadline ? poll_timeout_ms(*deadline) : -1);
    }

private:
    TimeSource* source_;
};

}  // namespace zarvo::mqtt

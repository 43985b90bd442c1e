#pragma once
// The time of an exchange above the client: the options' time source, or the system's steady clock where
// they give none, so the stream's pace and idle waits, the subscription's waits and the backoff between
// connections run on the same clock as the client's own deadlines.

#include <chrono>

#include "mqtt/options.h"
#include "mqtt/time_source.h"

namespace zarvo {

class ExchangeTime {
public:
    using Clock = std::chrono::steady_clock;

    explicit ExchangeTime(const zarvo::mqtt::Options& options) : source_(options.time_source.get()) {}

    Clock::time_point now() const { return source_ ? source_->now() : Clock::now(); }
    // Sleeps until `until`; on the system clock, in one poll(2) with nothing to watch.
    void sleep_until(Clock::time_point until) const;
    void sleep_for(Clock::duration delay) const { sleep_until(now() + delay); }

private:
    zarvo::mqtt::TimeSource* source_;
};

}  // namespace zarvo

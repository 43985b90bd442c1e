#pragma once
// The pace of a stream: one message a period, its turns a period apart.

#include <chrono>
#include <optional>

namespace zarvo {

class StreamPace {
public:
    using Clock = std::chrono::steady_clock;

    // Unpaced without a rate, or at one faster than the clock can tell.
    explicit StreamPace(std::optional<double> messages_per_s);

    // `now` is the stream's time.
    bool turn_has_come(Clock::time_point now) const { return !next_turn_ || now >= *next_turn_; }
    // When the next turn comes: now, if it has.
    Clock::time_point next_turn(Clock::time_point now) const { return turn_has_come(now) ? now : *next_turn_; }
    // A message went: the next one's turn is a period on.
    void taken(Clock::time_point now);

private:
    const Clock::duration period_;  // zero: unpaced
    std::optional<Clock::time_point> next_turn_;
};

}  // namespace zarvo

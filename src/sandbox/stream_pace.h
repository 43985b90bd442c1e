#pragma once
// The pace of a stream: one message a period, its turns a period apart.

#include <chrono>
#include <optional>

class StreamPace {
public:
    using Clock = std::chrono::steady_clock;

    // Unpaced without a rate, or at one faster than the clock can tell.
    explicit StreamPace(std::optional<double> messages_per_s);

    bool turn_has_come() const { return !next_turn_ || Clock::now() >= *next_turn_; }
    // When the next turn comes: now, if it has.
    Clock::time_point next_turn() const { return turn_has_come() ? Clock::now() : *next_turn_; }
    // A message went: the next one's turn is a period on.
    void taken();

private:
    const Clock::duration period_;  // zero: unpaced
    std::optional<Clock::time_point> next_turn_;
};

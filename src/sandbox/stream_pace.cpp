#include "sandbox/stream_pace.h"

#include <algorithm>

namespace zarvo {

namespace {

// The time between two messages at a pace; zero when unpaced or faster than the clock can tell.
StreamPace::Clock::duration period_of(std::optional<double> messages_per_s) {
    if (!messages_per_s || !(*messages_per_s > 0.0)) return StreamPace::Clock::duration::zero();
    const double seconds = 1.0 / *messages_per_s;
    // A pace slower than a message a century is no pace anyone waits for; the cast stays in range.
    const double capped = std::min(seconds, 100.0 * 366 * 24 * 3600);
    return std::chrono::duration_cast<StreamPace::Clock::duration>(std::chrono::duration<double>(capped));
}

}  // namespace

StreamPace::StreamPace(std::optional<double> messages_per_s) : period_(period_of(messages_per_s)) {}

// Turns follow each other a period apart, late ones included, so the pace does not drift; after a pause
// longer than a period the source was idle, and the next turn counts from now, not in a burst.
void StreamPace::taken(Clock::time_point now) {
    if (period_ == Clock::duration::zero()) return;
    const Clock::time_point base = next_turn_ && *next_turn_ + period_ > now ? *next_turn_ : now;
    next_turn_ = base + period_;
}

}  // namespace zarvo

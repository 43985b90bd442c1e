#pragma once
// How long to wait before connecting again: 1 s doubling to 30 s, each step with "equal jitter" (half
// of it fixed, half drawn), so that clients dropped together by one broker do not return together.

#include <chrono>
#include <cstdint>

namespace zarvo {

inline constexpr std::chrono::milliseconds BACKOFF_FIRST{1000};
inline constexpr std::chrono::milliseconds BACKOFF_LONGEST{30000};

// The wait before attempt `attempt` (0 for the first), `draw` in [0, 1) choosing within its jitter.
std::chrono::milliseconds backoff_delay(unsigned attempt, double draw);

class Backoff {
public:
    explicit Backoff(std::uint64_t seed) : state_(seed) {}

    // The wait before the next attempt; each call is one attempt more.
    std::chrono::milliseconds next();
    // A connection was accepted: the next loss starts from the first step again.
    void reset() { attempt_ = 0; }

private:
    double draw();

    unsigned attempt_ = 0;
    std::uint64_t state_;
};

}  // namespace zarvo

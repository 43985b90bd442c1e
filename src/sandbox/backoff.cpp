#include "sandbox/backoff.h"

#include <algorithm>

namespace zarvo {

std::chrono::milliseconds backoff_delay(unsigned attempt, double draw) {
    // Past five doublings the step is at its longest already; the shift stays small.
    const std::chrono::milliseconds step =
        std::min<std::chrono::milliseconds>(BACKOFF_FIRST * (1 << std::min(attempt, 5U)), BACKOFF_LONGEST);
    const double clamped = std::clamp(draw, 0.0, 1.0);
    const auto half = step / 2;
    return half + std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(half.count()) * clamped));
}

std::chrono::milliseconds Backoff::next() {
    const auto delay = backoff_delay(attempt_, draw());
    if (attempt_ < 32) ++attempt_;
    return delay;
}

// splitmix64: no quality needed beyond spreading clients apart, and no library state to load.
double Backoff::draw() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace zarvo

#include "sandbox/backoff.h"

#include <algorithm>

namespace zarvo {

namespace {

std::chrono::milliseconds scaled(std::chrono::milliseconds step, double factor) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(step.count()) * factor));
}

}  // namespace

std::chrono::milliseconds growing_delay(unsigned growth, double draw) {
    // Past five doublings the step is at its longest already; the shift stays small.
    const std::chrono::milliseconds step =
        std::min<std::chrono::milliseconds>(QUICK_STEP * 2 * (1 << std::min(growth, 5U)), LONGEST_STEP);
    const auto half = step / 2;
    return half + scaled(half, std::clamp(draw, 0.0, 1.0));
}

std::chrono::milliseconds ReconnectPolicy::next(ConnectionEnd end) {
    const bool soon = end == ConnectionEnd::Soon || end == ConnectionEnd::Forward;
    const unsigned soon_in_a_row = soon ? soon_in_a_row_ + 1 : 0;
    if (end == ConnectionEnd::Lasted || (end == ConnectionEnd::Forward && soon_in_a_row < TAKEOVER_ENDS)) reset();
    soon_in_a_row_ = soon_in_a_row;
    // A broker that keeps taking connections and ending them is up: coming back quickly would only load
    // it. One that ended a single young connection may just have restarted, and is looked for quickly.
    if (ending_soon()) quick_ = false;
    const unsigned attempt = attempts_;
    if (attempts_ < QUICK_ATTEMPTS) ++attempts_;
    if (quick_ && attempt < QUICK_ATTEMPTS) {
        // The first draw spreads the crowd; each client then keeps its place in it, which a fresh draw
        // every step would shuffle into bunches.
        if (attempt == 0) return scaled(QUICK_STEP, draw());
        return scaled(QUICK_STEP, 0.95 + 0.1 * draw());
    }
    const auto delay = growing_delay(growth_, draw());
    if (growth_ < 32) ++growth_;
    return delay;
}

void ReconnectPolicy::reset() {
    attempts_ = 0;
    growth_ = 0;
    quick_ = true;
    soon_in_a_row_ = 0;
}

// splitmix64: no quality needed beyond spreading clients apart, and no library state to load.
double ReconnectPolicy::draw() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace zarvo

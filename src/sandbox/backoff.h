#pragma once
// How long to wait before connecting again. An outage is young at first: the first attempt comes after a
// random part of QUICK_STEP, the next ones QUICK_STEP apart (within a twentieth either way), so a crowd
// that one broker dropped at once comes back spread as its first draw made it, and one that comes back up
// within a few seconds is found again within about QUICK_STEP. After QUICK_ATTEMPTS the waits double from
// twice QUICK_STEP up to LONGEST_STEP, each with "equal jitter" (half of it fixed, half drawn). A
// connection that the broker accepts and then ends before it has lasted LASTING is no sign of a broker
// that works: from the second such end in a row the waits go on growing from where they were, past the
// young outage's quick ones. One that took the exchange forward before it ended soon starts a new outage,
// unless it too is one of such ends in a row: a client id taken over by turns lets each connection complete
// a line or two.

#include <chrono>
#include <cstdint>

namespace zarvo {

inline constexpr std::chrono::milliseconds QUICK_STEP{1250};
inline constexpr unsigned QUICK_ATTEMPTS = 12;
inline constexpr std::chrono::milliseconds LONGEST_STEP{30000};
// How long a connection must have been ready (subscribed, for a subscription) for its loss to start a
// new outage.
inline constexpr std::chrono::seconds LASTING{10};
// Connections in a row that the broker accepted and ended before they lasted, that make a takeover of the
// client id likely.
inline constexpr unsigned TAKEOVER_ENDS = 2;

// How the connection before a wait ended.
enum class ConnectionEnd {
    Unaccepted,  // no CONNACK: the broker down, gone, silent or unavailable
    Soon,        // accepted, but ended before it had lasted
    Forward,     // as Soon, having taken the exchange forward
    Lasted,      // ready for LASTING or longer
};

// The growing step of the waits past the quick ones, `growth` doublings from twice QUICK_STEP; `draw` in
// [0, 1) chooses within its jitter.
std::chrono::milliseconds growing_delay(unsigned growth, double draw);

class ReconnectPolicy {
public:
    explicit ReconnectPolicy(std::uint64_t seed) : state_(seed) {}

    // The wait before the next attempt, the one before having ended as `end`.
    std::chrono::milliseconds next(ConnectionEnd end);
    // The exchange worked as a whole (a loop's cycle completed): the next loss starts a new outage.
    void reset();
    // Whether the last TAKEOVER_ENDS connections or more were each accepted and ended soon.
    bool ending_soon() const { return soon_in_a_row_ >= TAKEOVER_ENDS; }

private:
    double draw();

    unsigned attempts_ = 0;  // since the outage began
    unsigned growth_ = 0;    // doublings of the growing step so far
    bool quick_ = true;      // no connection ended soon in this outage
    unsigned soon_in_a_row_ = 0;
    std::uint64_t state_;
};

}  // namespace zarvo

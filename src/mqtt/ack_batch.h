#pragma once
// Acknowledgements of incoming messages, held back and sent together: a broker whose client answers
// every read at once wakes it for every message or two, one that sees them gather sends in batches.

#include <chrono>
#include <cstddef>
#include <optional>

namespace zarvo::mqtt {

class AckBatch {
public:
    using Clock = std::chrono::steady_clock;

    // None waits longer than this: short beside any broker's retry interval, long enough for a burst.
    static constexpr std::chrono::milliseconds HOLD{2};
    // How many are sent at once at most. Below mosquitto's default window of 20 unacknowledged messages,
    // so a full batch does not wait on a broker that has stopped sending for want of acknowledgements.
    static constexpr std::size_t MAX_BATCH = 16;
    // PUBACK, PUBREC and PUBCOMP: a fixed header and the packet id.
    static constexpr std::size_t ACK_SIZE = 4;

    // One more acknowledgement was put at the end of the output, behind the others held.
    void hold(Clock::time_point now);
    // Held acknowledgements and their bytes, at the end of the output.
    std::size_t held() const { return held_; }
    std::size_t held_bytes() const { return held_ * ACK_SIZE; }
    // Enough are held to go out now.
    bool full() const { return held_ > 0 && held_ >= batch_; }
    // When the first one held must go, if any is held.
    std::optional<Clock::time_point> due() const;
    // The current batch size.
    std::size_t batch() const { return batch_; }

    // A batch that filled up goes out: after enough of them in a row the batch grows.
    void release_full();
    // The hold time ended a batch: the broker may have stopped for want of acknowledgements.
    void release_late();
    // Written together with other output: held no longer, and no sign either way.
    void release_with_output() { held_ = 0; }

private:
    // A broker with a window smaller than the batch stops sending until the hold time ends. So the batch
    // starts at 1 and doubles after a run of batches that filled up; a full batch shows the window is at
    // least that large. When the hold time has to end a batch larger than any that filled up, the window
    // may be the cause: the batch halves and the run needed doubles, so against a window of 1 the stalls
    // soon come only once per MAX_RUN batches. A batch no larger than one that filled up waited on a
    // pause of the sender, not on the window, and changes nothing.
    static constexpr std::size_t FIRST_RUN = 4;
    static constexpr std::size_t MAX_RUN = 1024;

    std::size_t held_ = 0;
    Clock::time_point due_;
    std::size_t batch_ = 1;
    std::size_t full_batches_ = 0;  // in a row, since the hold time last ended one
    std::size_t run_ = FIRST_RUN;
    std::size_t window_seen_ = 0;  // the largest batch that filled up
};

}  // namespace zarvo::mqtt

/*
 * Tunes the acknowledgement batch size from how batches end: full or late.
 */
#include "ack_batch.h"

#include <algorithm>

namespace zarvo::mqtt {

void AckBatch::hold(Clock::time_point now) {
    if (held_ == 0) due_ = now + HOLD;
    ++held_;
}

std::optional<AckBatch::Clock::time_point> AckBatch::due() const {
    if (held_ == 0) return std::nullopt;
    return due_;
}

void AckBatch::release_full() {
    window_seen_ = std::max(window_seen_, std::min(held_, MAX_BATCH));
    // With a run of 4, sixteen full batches in a row take the size from 1 to 16.
    if (++full_batches_ >= run_) {
        batch_ = std::min(batch_ * 2, MAX_BATCH);
        full_batches_ = 0;
    }
    held_ = 0;
}

void AckBatch::release_late() {
    // Size 2 with only 1 ever filled: size becomes 1, run 4 becomes 8.
    if (batch_ > window_seen_) {
        batch_ = std::max<std::size_t>(batch_ / 2, 1);
        run_ = std::min(run_ * 2, MAX_RUN);
        full_batches_ = 0;
    }
    held_ = 0;
}

}  // namespace zarvo::mqtt

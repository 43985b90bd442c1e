#include "sandbox/exchange_time.h"

#include <poll.h>
#include <thread>

namespace zarvo {

void ExchangeTime::sleep_until(Clock::time_point until) const {
    if (!source_) {
        std::this_thread::sleep_until(until);
        return;
    }
    // A descriptor of -1 is never ready: the wait ends only with the time.
    for (pollfd none{-1, 0, 0}; source_->now() < until;) (void)source_->wait(none, until);
}

}  // namespace zarvo

/*
 * Clears retained messages by publishing an empty retained message to each topic taken, and picks
 * out the copies that come back. A topic moves from waiting_ to the client in queue(), which also
 * records the echo that take_echo() later uses up. restart() resets topics and counters but leaves
 * the owed echoes, which connected() drops when no session was kept.
 */
#include "sandbox/retained_clearing.h"

#include "sandbox/topic_mapping.h"

namespace zarvo {

void RetainedClearing::restart() {
    waiting_.clear();
    taken_ = 0;
    queued_ = 0;
    acknowledged_ = 0;
}

void RetainedClearing::connected(bool session_present) {
    if (!session_present) owed_echoes_.clear();
}

void RetainedClearing::take(const zarvo::mqtt::Message& message) {
    if (!at_or_below_ || !message.retain || message.payload.empty()) return;
    if (!is_at_or_below(message.topic, *at_or_below_)) return;
    waiting_.emplace_back(message.topic);
    ++taken_;
}

bool RetainedClearing::take_echo(const zarvo::mqtt::Message& message) {
    if (message.retain || !message.payload.empty() || owed_echoes_.empty()) return false;
    const auto owed = owed_echoes_.find(std::string(message.topic));
    if (owed == owed_echoes_.end()) return false;
    if (--owed->second == 0) owed_echoes_.erase(owed);
    return true;
}

Result<void, ExchangeError> RetainedClearing::queue(zarvo::mqtt::Client& client) {
    while (!waiting_.empty() && client.has_room()) {
        if (auto queued = client.queue_publish(waiting_.front(), "", 1, true); !queued) {
            return unexpected(ExchangeError::from(queued.error()));
        }
        // Reached only once the publish is queued, so a failed one keeps its topic and owes no
        // echo.
        ++owed_echoes_[std::move(waiting_.front())];
        waiting_.pop_front();
        ++queued_;
    }
    return {};
}

}  // namespace zarvo

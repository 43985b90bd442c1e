#pragma once
// The retained messages a subscription clears: queued on its connection as there is room, and counted
// until each is acknowledged. A new connection starts over: the broker sends again what was not cleared.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "mqtt/client.h"
#include "sandbox/exchange_error.h"

namespace zarvo {

class RetainedClearing {
public:
    // Each retained message whose topic is `at_or_below` or below it; none without.
    explicit RetainedClearing(std::optional<std::string> at_or_below) : at_or_below_(std::move(at_or_below)) {}

    void restart();
    // The echoes of clears sent before come only to a session the broker kept.
    void connected(bool session_present);
    // Takes a retained message to clear, if it is one; an empty one is a deletion already.
    void take(const zarvo::mqtt::Message& message);
    // Whether this is the empty live message the broker sends back for a clear of ours: one for each clear,
    // so an empty message someone else sends to the same topic is still handed on.
    bool take_echo(const zarvo::mqtt::Message& message);
    // Queues the clears taken, an empty retained QoS 1 message each, while the client has room.
    Result<void, ExchangeError> queue(zarvo::mqtt::Client& client);
    void acknowledged() { ++acknowledged_; }
    bool done() const { return waiting_.empty() && acknowledged_ == queued_; }
    // Of the retained messages taken on this connection, those cleared.
    std::uint64_t taken() const { return taken_; }
    std::uint64_t cleared() const { return acknowledged_; }

private:
    std::optional<std::string> at_or_below_;
    std::deque<std::string> waiting_;
    std::unordered_map<std::string, std::uint32_t> owed_echoes_;
    std::uint64_t taken_ = 0;
    std::uint64_t queued_ = 0;
    std::uint64_t acknowledged_ = 0;
};

}  // namespace zarvo

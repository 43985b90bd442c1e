#pragma once
// Packet ids handed out and the acknowledgements the broker still owes for them, each by its deadline and,
// for a publish, with the publish itself; and the QoS 2 messages received whose PUBREL has not come yet.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packet.h"

namespace zarvo::mqtt {

// A publish as the caller queued it: all it takes to send it again on another connection.
struct OutgoingPublish {
    std::string topic;
    std::string payload;
    std::uint8_t qos = 0;
    bool retain = false;
    std::uint64_t sequence = 0;  // as in Client's PublishAcked
    // MQTT 5; null when it has none, as always under 3.1.1.
    std::shared_ptr<const MessageProperties> properties{};
};

class AwaitedAcks {
public:
    using Clock = std::chrono::steady_clock;

    // An acknowledgement the broker let pass its deadline.
    struct Overdue {
        PacketType awaited;
        std::uint16_t id;
    };

    // 1 to 65535 (0 is not allowed), skipping any id still awaited: a late answer to the old one must
    // not complete the new one.
    std::uint16_t next_id() {
        do {
            last_id_ = static_cast<std::uint16_t>(last_id_ % 65535 + 1);
        } while (in_use(last_id_));
        return last_id_;
    }
    // Deadlines of one kind come in order, each the same period after its packet: the first is the earliest.
    // A publish, its sequence with it, is kept here under its id until its exchange is complete: the one
    // place that holds it while it is in flight.
    void await_puback(std::uint16_t id, Clock::time_point due, OutgoingPublish publish) {
        pubacks_.push_back({id, due, std::move(publish)});
    }
    void await_pubrec(std::uint16_t id, Clock::time_point due, OutgoingPublish publish) {
        pubrecs_.push_back({id, due, std::move(publish)});
    }
    void await_pubcomp(std::uint16_t id, Clock::time_point due, OutgoingPublish publish) {
        pubcomps_.push_back({id, due, std::move(publish)});
    }
    void await_suback(std::uint16_t id, Clock::time_point due) { subacks_.push_back({id, due, {}}); }
    // The publish acknowledged; nothing when the broker acknowledges what it was never sent, or twice.
    std::optional<OutgoingPublish> take_puback(std::uint16_t id) { return take(pubacks_, id); }
    std::optional<OutgoingPublish> take_pubrec(std::uint16_t id) { return take(pubrecs_, id); }
    std::optional<OutgoingPublish> take_pubcomp(std::uint16_t id) { return take(pubcomps_, id); }
    bool take_suback(std::uint16_t id) { return take(subacks_, id).has_value(); }
    bool awaits_pubrec(std::uint16_t id) const { return find(pubrecs_, id) != pubrecs_.end(); }
    bool awaits_pubcomp(std::uint16_t id) const { return find(pubcomps_, id) != pubcomps_.end(); }
    // Messages sent whose exchange is not complete.
    std::size_t publishes_in_flight() const { return pubacks_.size() + qos2_in_flight(); }
    std::size_t qos2_in_flight() const { return pubrecs_.size() + pubcomps_.size(); }
    // A publish in flight: its id, the publish and whether only its PUBCOMP is still owed.
    struct InFlight {
        std::uint16_t id;
        const OutgoingPublish* publish;
        bool released;
    };
    // In the order they were sent, which is the order of their sequences.
    std::vector<InFlight> in_flight() const {
        std::vector<InFlight> all;
        for (const auto* owed : {&pubacks_, &pubrecs_, &pubcomps_}) {
            for (const Owed& one : *owed) all.push_back({one.id, &one.publish, owed == &pubcomps_});
        }
        std::sort(all.begin(), all.end(),
                  [](const InFlight& a, const InFlight& b) { return a.publish->sequence < b.publish->sequence; });
        return all;
    }

    // The earliest deadline of anything owed.
    std::optional<Clock::time_point> next_due() const {
        std::optional<Clock::time_point> next;
        for (const auto* owed : {&pubacks_, &pubrecs_, &pubcomps_, &subacks_}) {
            if (!owed->empty() && (!next || owed->front().due < *next)) next = owed->front().due;
        }
        return next;
    }
    // The acknowledgement owed longest past its deadline at `now`, if any is.
    std::optional<Overdue> overdue(Clock::time_point now) const {
        std::optional<Overdue> late;
        Clock::time_point earliest = now;
        const std::pair<PacketType, const std::vector<Owed>*> kinds[] = {{PacketType::PubAck, &pubacks_},
                                                                         {PacketType::PubRec, &pubrecs_},
                                                                         {PacketType::PubComp, &pubcomps_},
                                                                         {PacketType::SubAck, &subacks_}};
        for (const auto& [type, owed] : kinds) {
            if (!owed->empty() && owed->front().due <= earliest) {
                earliest = owed->front().due;
                late = Overdue{type, owed->front().id};
            }
        }
        return late;
    }

    // A QoS 2 message received is handed on once: a copy sent again before its PUBREL is only answered.
    bool handed_on(std::uint16_t id) const {
        return std::find(unreleased_.begin(), unreleased_.end(), id) != unreleased_.end();
    }
    bool first_delivery(std::uint16_t id) {
        if (handed_on(id)) return false;
        unreleased_.push_back(id);
        return true;
    }
    void released(std::uint16_t id) {
        if (const auto found = std::find(unreleased_.begin(), unreleased_.end(), id); found != unreleased_.end()) {
            unreleased_.erase(found);
        }
    }
    std::size_t unreleased() const { return unreleased_.size(); }
    const std::vector<std::uint16_t>& unreleased_ids() const { return unreleased_; }
    // Those an earlier connection of the session handed on; dropped again when the broker kept no session.
    void resume_unreleased(std::vector<std::uint16_t> ids) { unreleased_ = std::move(ids); }
    void forget_unreleased() { unreleased_.clear(); }

private:
    struct Owed {
        std::uint16_t id;
        Clock::time_point due;
        OutgoingPublish publish;  // empty for a subscription
    };

    static std::vector<Owed>::const_iterator find(const std::vector<Owed>& awaited, std::uint16_t id) {
        return std::find_if(awaited.begin(), awaited.end(), [id](const Owed& owed) { return owed.id == id; });
    }
    static std::optional<OutgoingPublish> take(std::vector<Owed>& awaited, std::uint16_t id) {
        const auto found =
            std::find_if(awaited.begin(), awaited.end(), [id](const Owed& owed) { return owed.id == id; });
        if (found == awaited.end()) return std::nullopt;
        OutgoingPublish publish = std::move(found->publish);
        awaited.erase(found);
        return publish;
    }
    bool in_use(std::uint16_t id) const {
        return find(pubacks_, id) != pubacks_.end() || find(pubrecs_, id) != pubrecs_.end() ||
               find(pubcomps_, id) != pubcomps_.end() || find(subacks_, id) != subacks_.end();
    }

    std::uint16_t last_id_ = 0;
    std::vector<Owed> pubacks_;
    std::vector<Owed> pubrecs_;
    std::vector<Owed> pubcomps_;
    std::vector<Owed> subacks_;
    std::vector<std::uint16_t> unreleased_;
};

}  // namespace zarvo::mqtt

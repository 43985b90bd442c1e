#include "mqtt/client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ack_batch.h"
#include "awaited_acks.h"
#include "base/tcp_connect.h"
#include "base/utf8.h"
#include "client_testing.h"
#include "mqtt/connection_steps.h"
#include "packet.h"
#include "mqtt/topic_rules.h"
#include "timing.h"

namespace zarvo::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

// A packet with a field beyond its 16-bit limit is then always over the largest allowed size, so the
// size check refuses it before the encoder could cut its length.
static_assert(RECEIVE_BUFFER_SIZE <= MAX_FIELD_SIZE + 1);
// Past this much unwritten output we stop reading: a peer that does not take our acknowledgements
// must not make us buffer without end.
constexpr std::size_t OUTBOX_HIGH_WATER = 64 * 1024;
static_assert(OUTBOX_LIMIT < OUTBOX_HIGH_WATER);
// How long before the end of the keep-alive period the PINGREQ is due: more than a pull's lateness on a
// busy machine, a twentieth of the shortest period.
constexpr std::chrono::milliseconds PING_LEAD{50};

// What the caller queued, in the order it goes out.
struct PublishRequest {
    OutgoingPublish publish;
    bool dup;
    // Queued, the id an earlier connection of the session gave it (0: a new id).
    std::uint16_t packet_id = 0;
};
// A QoS 2 resend whose PUBREC came: only the PUBREL goes again. It keeps the publish it completes: held
// to the packet limit as that publish is, and sent whole again where the broker kept no session.
struct ReleaseRequest {
    OutgoingPublish publish;
    std::uint16_t packet_id;
};
struct SubscribeRequest {
    std::string filter;
    std::uint8_t qos;
    SubscribeOptions options{};
};
using Request = std::variant<PublishRequest, ReleaseRequest, SubscribeRequest>;

// Text fields of the CONNECT: UTF-8 strings may not hold U+0000; all need a 16-bit length.
bool fits_string_field(std::string_view text) {
    return text.size() <= MAX_FIELD_SIZE && text.find('\0') == std::string_view::npos;
}

// What one step of the session gives: an event for the caller, or nothing yet and the session goes on.
class Step {
public:
    static Step keep_going() { return Step(); }
    Step(Event event) : event_(std::move(event)) {}

    bool has_event() const { return event_.has_value(); }
    Event take_event() && { return std::move(*event_); }

private:
    Step() = default;
    std::optional<Event> event_;
};

// Received bytes, which the link reads straight into the free end (a WebSocket link unframes them there
// in place); [begin_, end_) are not decoded yet.
class Inbox {
public:
    std::string_view pending() const { return {bytes_.get() + begin_, end_ - begin_}; }
    void consume(std::size_t size) { begin_ += size; }
    // Only part of one packet can be left over: it moves to the front to make room.
    void compact() {
        if (begin_ == 0) return;
        std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    char* free_space() { return bytes_.get() + end_; }
    std::size_t room() const { return RECEIVE_BUFFER_SIZE - end_; }
    // `size` bytes were read into the free space. A read that filled it leaves more likely waiting.
    void filled(std::size_t size) {
        more_likely_ = size > 0 && end_ + size == RECEIVE_BUFFER_SIZE;
        end_ += size;
    }
    bool more_likely() const { return more_likely_; }
    bool has_whole_packet() const {
        const auto header = read_frame_header(pending());
        return header && *header && (*header)->size() <= pending().size();
    }

private:
    std::unique_ptr<char[]> bytes_ = std::make_unique_for_overwrite<char[]>(RECEIVE_BUFFER_SIZE);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool more_likely_ = false;
};

// Encoded packets not written yet, with the acknowledgements held back at their end, and when the link
// must next take some of them.
struct Outbox {
    std::string bytes;
    AckBatch acks;
    std::optional<Clock::time_point> stall_deadline;
    // QoS 0 messages in `bytes`, reported once they are written. Kept until then for unfinished() only
    // for a caller that sends them again; the outbox limit bounds them.
    std::size_t qos0_count = 0;
    std::vector<OutgoingPublish> unwritten_qos0;

    // Whether it holds anything but acknowledgements still held back.
    bool due() const { return !bytes.empty() && (bytes.size() > acks.held_bytes() || acks.full()); }
    // The link took `written` bytes at `now`; true once nothing is left. A stall is time without progress:
    // every byte taken starts the wait afresh.
    bool took(std::size_t written, Clock::time_point now, std::chrono::milliseconds stall_timeout) {
        bytes.erase(0, written);
        if (!bytes.empty()) {
            if (written > 0 || !stall_deadline) stall_deadline = now + stall_timeout;
            return false;
        }
        stall_deadline.reset();
        return true;
    }
};

// The next PINGREQ is due a period after the last packet sent, a little early so that it leaves within the
// period; one unanswered for a period means the connection is gone. A period of 0 sends none.
class KeepAlive {
public:
    explicit KeepAlive(std::uint16_t period_s) : period_(period_s) {}

    std::chrono::seconds period() const { return period_; }
    // Everything written went out whole at `now`.
    void sent(Clock::time_point now) {
        if (period_.count() > 0) ping_due_ = now + period_ - PING_LEAD;
    }
    void pinged(Clock::time_point now) { ping_sent_ = now; }
    void answered() { ping_sent_.reset(); }
    bool ping_due(Clock::time_point now) const { return !ping_sent_ && ping_due_ && now >= *ping_due_; }
    bool unanswered(Clock::time_point now) const { return ping_sent_ && now >= *ping_sent_ + period_; }
    // When it is next to be looked at: the answer's deadline while a ping awaits it, else the next ping.
    std::optional<Clock::time_point> next() const {
        return ping_sent_ ? std::optional(*ping_sent_ + period_) : ping_due_;
    }

private:
    std::chrono::seconds period_;
    std::optional<Clock::time_point> ping_due_;
    std::optional<Clock::time_point> ping_sent_;
};

// With Client::acknowledge_when_done: the acknowledgements of messages handed on, held until the caller
// is done with them.
struct DeferredAcks {
    struct Ack {
        PacketType type;
        std::uint16_t id;
    };

    bool enabled = false;
    bool declining = false;
    std::vector<Ack> acks;
    // Where in `acks` the last message handed on left its acknowledgement, if it did.
    std::optional<std::size_t> last;

    bool holds_pubrec(std::uint16_t id) const {
        return std::any_of(acks.begin(), acks.end(),
                           [id](const Ack& ack) { return ack.type == PacketType::PubRec && ack.id == id; });
    }
};

// The protocol version a client speaks, for its options' checks and its session alike.
Codec codec_for(const Options& options) {
    return Codec(options.protocol_version == ProtocolVersion::V5 ? ProtocolLevel::V5 : ProtocolLevel::V3_1_1);
}

// A UTF-8 string property: valid, no U+0000, within its 16-bit length.
bool is_property_text(std::string_view text) { return fits_string_field(text) && is_valid_utf8(text); }

// What a caller may set on a message (MQTT 5.0 §3.3.2.3): a subscription identifier is only the broker's to send.
bool are_valid_properties(const MessageProperties& p) {
    const auto text = [](const std::optional<std::string>& field) { return !field || is_property_text(*field); };
    if (p.payload_format && *p.payload_format > 1) return false;
    if (!text(p.content_type) || !text(p.response_topic)) return false;
    if (p.response_topic && !Client::can_publish_to(*p.response_topic)) return false;
    if (p.correlation_data && p.correlation_data->size() > MAX_FIELD_SIZE) return false;
    if (!p.subscription_ids.empty()) return false;
    return std::all_of(p.user_properties.begin(), p.user_properties.end(), [](const UserProperty& user) {
        return is_property_text(user.key) && is_property_text(user.value);
    });
}

// The reason code of the DISCONNECT an MQTT 5 client sends before it closes on `error`: the broker broke
// the protocol (0x82), sent what could not be read (0x81) or more than we take (0x95); a request the
// broker cannot take, refused on our side, ends as normally as any end we choose (0x00), so that the
// broker does not publish the will. None otherwise.
std::optional<std::uint8_t> disconnect_reason(const Error& error) {
    if (std::holds_alternative<SendOversize>(error) || std::holds_alternative<FeatureUnavailable>(error)) {
        return std::uint8_t{0x00};
    }
    if (const auto* bad = std::get_if<MalformedPacket>(&error)) {
        using Kind = PacketFault::Kind;
        const Kind kind = bad->fault.kind;
        if (kind == Kind::PropertyBadValue && bad->fault.value == 0x23) return std::uint8_t{0x94};
        if (kind == Kind::PropertyRepeated || kind == Kind::PropertyBadValue) return REASON_PROTOCOL_ERROR;
        return REASON_MALFORMED_PACKET;
    }
    if (std::holds_alternative<ReceiveOversize>(error)) return REASON_PACKET_TOO_LARGE;
    if (std::holds_alternative<AuthUnsupported>(error) || std::holds_alternative<UnexpectedPacket>(error) ||
        std::holds_alternative<UnsolicitedAck>(error) || std::holds_alternative<Qos2Downgraded>(error) ||
        std::holds_alternative<NotConnAck>(error)) {
        return REASON_PROTOCOL_ERROR;
    }
    return std::nullopt;
}

// The pull under way: the caller's deadline for it, and whether it may wait for the link at all.
struct Pull {
    std::optional<Clock::time_point> deadline;
    bool no_wait = false;
};

}  // namespace

// One connection's whole state. Every failure ends it: the link closes and the stream ends.
class Client::Session {
public:
    Session(const Options& options, std::size_t queue_capacity, LinkOpener open)
        : options_(options),
          queue_capacity_(queue_capacity),
          open_(std::move(open)),
          codec_(codec_for(options_)),
          time_(options_),
          keep_alive_(options.keep_alive_s) {}

    Result<void, Error> queue(Request request);
    bool has_room() const {
        return requests_.size() < queue_capacity_ && !disconnect_requested_ && outbox_.bytes.size() < OUTBOX_LIMIT;
    }
    std::size_t unwritten() const { return outbox_.bytes.size(); }
    std::vector<Unfinished> unfinished() const;
    Event next_event(std::optional<Clock::time_point> deadline);
    Event next_ready_event();
    std::optional<Clock::time_point> pull_by() const;
    bool await_releases(std::optional<Clock::time_point> until);
    void disconnect();
    void await_close(Clock::time_point until);
    void acknowledge_when_done() { deferred_.enabled = true; }
    bool speaks_v5() const { return codec_.v5(); }
    void keep_unwritten() { keep_unwritten_ = true; }
    void messages_done();
    void decline_last_message();
    void decline_messages() { deferred_.declining = true; }
    std::vector<std::uint16_t> unreleased() const { return awaited_.unreleased_ids(); }
    void resume_unreleased(std::vector<std::uint16_t> ids) { awaited_.resume_unreleased(std::move(ids)); }

private:
    enum class Phase { Idle, AwaitingConnAck, Connected, Ended };

    Step step();
    Step start();
    Step hand_over_requests();
    // Whether the windows let `request` go now.
    bool may_go(const Request& request) const;
    std::uint64_t packet_size(const Request& request) const;
    // What the broker said it lacks and `request` needs (MQTT 5, once connected).
    std::optional<FeatureUnavailable> missing_feature(const Request& request) const;
    // The largest packet we may send: ours, and once connected the broker's where it is smaller.
    std::uint64_t send_limit() const {
        const auto broker = broker_.maximum_packet_size.value_or(UINT32_MAX);
        return std::min<std::uint64_t>(options_.max_packet_size, broker);
    }
    // Each moves what it keeps of `request` out of it.
    void send(PublishRequest& request, Clock::time_point now);
    void send(ReleaseRequest& request, Clock::time_point now);
    void send(SubscribeRequest& request, Clock::time_point now);
    Step handle(const Packet& packet);
    Step handle_connack(const Packet& packet);
    Step accepted(const Packet& packet);
    Step handle_connack_v5(const Packet& packet);
    Step acknowledged(const Packet& packet, PacketType awaited);
    Step transfer();
    Step write_out();
    Step read_in();
    Step check_timers();
    void hold_ack(PacketType type, std::uint16_t id);
    Step receive_publish(const Packet& packet);
    // Where the broker kept nothing of the session, a resend is a new publish: known from the CONNACK on.
    // It keeps DUP if it went out before.
    void settle_resend(Request& request) const {
        if (phase_ != Phase::Connected || resumed_) return;
        if (auto* publish = std::get_if<PublishRequest>(&request)) publish->packet_id = 0;
        if (auto* release = std::get_if<ReleaseRequest>(&request)) {
            request = PublishRequest{std::move(release->publish), true};
        }
    }
    // Tells the observer of each packet encoded into the outbox from `from` on.
    void trace_from(std::size_t from) const;
    // Runs `encode`, which appends to the outbox, and tells the observer of what it appended.
    template <typename Encode>
    void trace_from_end(Encode encode) {
        const std::size_t from = outbox_.bytes.size();
        encode();
        trace_from(from);
    }
    Result<std::optional<Packet>, Error> next_packet();
    Step fail(Error error);
    Step ping(Clock::time_point now);
    // The earliest of the session's own deadlines.
    std::optional<Clock::time_point> next_timer() const;
    LinkPhase link_phase() const {
        return phase_ == Phase::Connected ? LinkPhase::AfterConnAck : LinkPhase::BeforeConnAck;
    }

    const Options options_;
    const std::size_t queue_capacity_;
    const LinkOpener open_;
    const Codec codec_;
    const Time time_;
    Phase phase_ = Phase::Idle;
    // The broker kept the session of an earlier connection: resent messages keep their packet ids.
    bool resumed_ = false;
    bool disconnect_requested_ = false;
    bool keep_unwritten_ = false;
    std::vector<Request> requests_;
    std::uint64_t publishes_queued_ = 0;
    // Each QoS 1 or 2 publish in flight, kept whole under its id until complete.
    AwaitedAcks awaited_;
    std::unique_ptr<Link> link_;
    Clock::time_point connect_deadline_;
    Inbox inbox_;
    Outbox outbox_;
    KeepAlive keep_alive_;
    DeferredAcks deferred_;
    Pull pull_;
    // MQTT 5: what the last packet decoded carried beyond 3.1.1's fields, and what the CONNACK said.
    PacketV5 v5_;
    BrokerProperties broker_;
    // In-flight windows, no wider than the broker's receive maximum.
    std::size_t window_ = IN_FLIGHT_WINDOW;
    std::size_t qos2_window_ = QOS2_IN_FLIGHT_WINDOW;
    // The topic aliases of this connection, by topic.
    std::unordered_map<std::string, std::uint16_t> aliases_;
    // A sent PUBLISH's properties while its trace is looked at.
    mutable MessageProperties traced_;
};

Result<void, Error> Client::Session::queue(Request request) {
    // Refused as a value here rather than once handed to the link, where it would end the connection and
    // what was queued with it. A PUBREL sent again carries no topic or payload.
    if (!std::holds_alternative<ReleaseRequest>(request)) {
        const std::uint64_t size = packet_size(request);
        if (size > send_limit()) return unexpected(Error{SendOversize{size, send_limit()}});
    }
    if (auto missing = missing_feature(request)) return unexpected(Error{*missing});
    if (!has_room()) return unexpected(Error{RequestRefused{}});
    if (auto* publish = std::get_if<PublishRequest>(&request)) publish->publish.sequence = publishes_queued_++;
    if (auto* release = std::get_if<ReleaseRequest>(&request)) release->publish.sequence = publishes_queued_++;
    settle_resend(request);
    requests_.push_back(std::move(request));
    return {};
}

Event Client::Session::next_event(std::optional<Clock::time_point> deadline) {
    pull_.deadline = deadline;
    for (;;) {
        if (phase_ == Phase::Ended || disconnect_requested_) return Ended{};
        if (Step step = this->step(); step.has_event()) return std::move(step).take_event();
        if (deadline && time_.now() >= *deadline) return TimedOut{};
    }
}

Event Client::Session::next_ready_event() {
    // Connecting means waiting: that is for the first pull.
    if (phase_ == Phase::Idle) return TimedOut{};
    pull_ = Pull{std::nullopt, true};
    Event event = Ended{};
    while (phase_ != Phase::Ended && !disconnect_requested_) {
        if (Step step = this->step(); step.has_event()) {
            event = std::move(step).take_event();
            break;
        }
    }
    pull_.no_wait = false;
    return event;
}

// Checked after every step: the last PUBREL ends the wait at once, not at the deadline.
bool Client::Session::await_releases(std::optional<Clock::time_point> until) {
    const Clock::time_point deadline =
        std::min(time_.now() + options_.release_timeout, until.value_or(Clock::time_point::max()));
    pull_.deadline = deadline;
    deferred_.declining = true;
    while (awaited_.unreleased() > 0) {
        if (phase_ == Phase::Ended || disconnect_requested_) return false;
        if (Step step = this->step(); step.has_event()) {
            // TimedOut only comes from a wait the options stopped.
            const Event event = std::move(step).take_event();
            if (std::holds_alternative<ConnectionLost>(event) || std::holds_alternative<TimedOut>(event)) return false;
        }
        if (time_.now() >= deadline) return false;
    }
    return true;
}

void Client::Session::messages_done() {
    for (const DeferredAcks::Ack& ack : deferred_.acks) hold_ack(ack.type, ack.id);
    deferred_.acks.clear();
    deferred_.last.reset();
}

void Client::Session::decline_last_message() {
    if (!deferred_.last) return;
    auto& acks = deferred_.acks;
    const DeferredAcks::Ack last = acks[*deferred_.last];
    acks.erase(acks.begin() + static_cast<std::ptrdiff_t>(*deferred_.last));
    deferred_.last.reset();
    if (last.type != PacketType::PubRec) return;
    // Copies of it that came meanwhile go unanswered with it.
    awaited_.released(last.id);
    std::erase_if(
        acks, [&last](const DeferredAcks::Ack& ack) { return ack.type == PacketType::PubRec && ack.id == last.id; });
}

void Client::Session::await_close(Clock::time_point until) {
    if (!disconnect_requested_ || !link_) return;
    char scrap[16 * 1024];
    for (;;) {
        pollfd target{link_->fd(), POLLIN, 0};
        const int ready = time_.wait(target, until);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0) {
            const ssize_t got = ::recv(link_->fd(), scrap, sizeof scrap, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        }
        if (time_.now() >= until) return;
    }
}

void Client::Session::disconnect() {
    if (disconnect_requested_) return;
    disconnect_requested_ = true;
    if (phase_ != Phase::Connected) return;
    // Best effort: what the link takes at once, without waiting; held acknowledgements go first.
    outbox_.acks.release_with_output();
    trace_from_end([&] { codec_.encode_bare(outbox_.bytes, PacketType::Disconnect); });
    link_->close(outbox_.bytes);
    outbox_.bytes.clear();
}

Step Client::Session::fail(Error error) {
    phase_ = Phase::Ended;
    // MQTT 5 says why before it closes, where the outbox holds whole packets only: nothing was cut short.
    const auto reason = codec_.v5() && link_ ? disconnect_reason(error) : std::nullopt;
    if (reason && !outbox_.stall_deadline) {
        outbox_.bytes.clear();
        trace_from_end([&] { codec_.encode_disconnect(outbox_.bytes, *reason); });
        link_->close(outbox_.bytes);
        outbox_.bytes.clear();
    }
    link_.reset();
    return Event{ConnectionLost{std::move(error)}};
}

Step Client::Session::step() {
    if (phase_ == Phase::Idle) return start();
    if (phase_ == Phase::Connected && !requests_.empty()) {
        if (Step failed = hand_over_requests(); failed.has_event()) return failed;
    }
    auto packet = next_packet();
    if (!packet) return fail(std::move(packet).error());
    if (*packet) return handle(**packet);
    return transfer();
}

Step Client::Session::start() {
    auto opened = open_(options_);
    if (!opened) return fail(std::move(opened).error());
    link_ = std::move(opened->link);
    connect_deadline_ = opened->connack_deadline;
    phase_ = Phase::AwaitingConnAck;
    trace_from_end([&] { codec_.encode_connect(outbox_.bytes, options_); });
    return Step::keep_going();
}

// In order; a QoS 1 or 2 message waits while the window is full, and everything behind it with it, as
// does everything while the output is at its limit.
Step Client::Session::hand_over_requests() {
    const Clock::time_point now = time_.now();
    std::size_t handed = 0;
    for (Request& request : requests_) {
        settle_resend(request);
        if (outbox_.bytes.size() >= OUTBOX_LIMIT || !may_go(request)) break;
        // Queued before the CONNACK told what the broker takes: nothing goes that it refuses. A PUBREL
        // sent again carries no topic or payload.
        if (!std::holds_alternative<ReleaseRequest>(request)) {
            const std::uint64_t size = packet_size(request);
            if (size > send_limit()) return fail(SendOversize{size, send_limit()});
        }
        if (auto missing = missing_feature(request)) return fail(*missing);
        const std::size_t from = outbox_.bytes.size();
        std::visit([this, now](auto& kind) { send(kind, now); }, request);
        trace_from(from);
        ++handed;
    }
    requests_.erase(requests_.begin(), requests_.begin() + static_cast<std::ptrdiff_t>(handed));
    return Step::keep_going();
}

bool Client::Session::may_go(const Request& request) const {
    const bool full = awaited_.publishes_in_flight() >= window_;
    const bool qos2_full = awaited_.qos2_in_flight() >= qos2_window_;
    if (const auto* publish = std::get_if<PublishRequest>(&request)) {
        const std::uint8_t qos = publish->publish.qos;
        return qos == 0 || (!full && (qos == 1 || !qos2_full));
    }
    return std::holds_alternative<SubscribeRequest>(request) || (!full && !qos2_full);
}

// With the topic in full and no alias: a message can always go so, and an alias is used only where
// the packet with it still fits.
std::uint64_t Client::Session::packet_size(const Request& request) const {
    const auto publish_size = [this](const OutgoingPublish& publish) {
        return codec_.publish_packet_size(publish.topic.size(), publish.payload.size(), publish.qos,
                                          publish.properties.get(), 0);
    };
    if (const auto* publish = std::get_if<PublishRequest>(&request)) return publish_size(publish->publish);
    if (const auto* release = std::get_if<ReleaseRequest>(&request)) return publish_size(release->publish);
    return codec_.subscribe_packet_size(std::get<SubscribeRequest>(request).filter.size());
}

std::optional<FeatureUnavailable> Client::Session::missing_feature(const Request& request) const {
    using Feature = FeatureUnavailable::Feature;
    if (!codec_.v5() || phase_ != Phase::Connected) return std::nullopt;
    if (const auto* publish = std::get_if<PublishRequest>(&request)) {
        if (publish->publish.retain && !broker_.retain_available) return FeatureUnavailable{Feature::Retain};
        if (publish->publish.qos > broker_.maximum_qos) {
            return FeatureUnavailable{Feature::Qos, broker_.maximum_qos};
        }
    }
    if (const auto* subscribe = std::get_if<SubscribeRequest>(&request)) {
        const std::string_view filter = subscribe->filter;
        if (filter.starts_with("$share/") && !broker_.shared_subscription_available) {
            return FeatureUnavailable{Feature::SharedSubscription};
        }
        if (has_wildcard(filter) && !broker_.wildcard_subscription_available) {
            return FeatureUnavailable{Feature::WildcardSubscription};
        }
    }
    return std::nullopt;
}

// A QoS 1 or 2 publish goes under a resend's own id where the broker kept the session, else a new one.
void Client::Session::send(PublishRequest& request, Clock::time_point now) {
    OutgoingPublish& publish = request.publish;
    const std::uint16_t id = publish.qos == 0 ? 0 : request.packet_id != 0 ? request.packet_id : awaited_.next_id();
    // A topic's first publish gives it an alias while the broker takes more; later ones send only that.
    // Where the alias would take the packet past the limit, the topic goes in full without one.
    std::string_view topic = publish.topic;
    std::uint16_t alias = 0;
    const auto fits = [&](std::size_t topic_size, std::uint16_t with) {
        return codec_.publish_packet_size(topic_size, publish.payload.size(), publish.qos, publish.properties.get(),
                                          with) <= send_limit();
    };
    if (broker_.topic_alias_maximum > 0) {
        if (const auto known = aliases_.find(publish.topic); known != aliases_.end()) {
            if (fits(0, known->second)) {
                alias = known->second;
                topic = {};
            }
        } else if (aliases_.size() < broker_.topic_alias_maximum) {
            const auto fresh = static_cast<std::uint16_t>(aliases_.size() + 1);
            if (fits(topic.size(), fresh)) {
                alias = fresh;
                aliases_.emplace(publish.topic, alias);
            }
        }
    }
    codec_.encode_publish(outbox_.bytes, topic, publish.payload, id, publish.qos, publish.retain, request.dup,
                          publish.properties.get(), alias);
    const Clock::time_point due = now + options_.ack_timeout;
    if (publish.qos == 0) {
        ++outbox_.qos0_count;
        if (keep_unwritten_) outbox_.unwritten_qos0.push_back(std::move(publish));
    } else if (publish.qos == 1) {
        awaited_.await_puback(id, due, std::move(publish));
    } else {
        awaited_.await_pubrec(id, due, std::move(publish));
    }
}

void Client::Session::send(ReleaseRequest& request, Clock::time_point now) {
    codec_.encode_ack(outbox_.bytes, PacketType::PubRel, request.packet_id);
    awaited_.await_pubcomp(request.packet_id, now + options_.ack_timeout, std::move(request.publish));
}

void Client::Session::send(SubscribeRequest& request, Clock::time_point now) {
    const std::uint16_t id = awaited_.next_id();
    codec_.encode_subscribe(outbox_.bytes, request.filter, id, request.qos, request.options);
    awaited_.await_suback(id, now + options_.suback_timeout);
}

// The next whole packet in the inbox, nothing while only part of one has arrived, or the error.
Result<std::optional<Packet>, Error> Client::Session::next_packet() {
    const std::string_view bytes = inbox_.pending();
    const auto header = read_frame_header(bytes);
    if (!header) return unexpected(Error{MalformedPacket{header.error()}});
    if (!*header) return std::optional<Packet>{};
    const std::uint64_t size = (*header)->size();
    // Refused from its header: the rest is never read, and a QoS 1 message is never acknowledged.
    if (size > options_.max_packet_size) return unexpected(Error{ReceiveOversize{size, options_.max_packet_size}});
    if (bytes.size() < size) return std::optional<Packet>{};
    auto packet = codec_.decode(bytes.substr(0, size), **header, v5_);
    if (!packet && packet.error().kind == PacketFault::Kind::AuthPacket) return unexpected(Error{AuthUnsupported{}});
    if (!packet) return unexpected(Error{MalformedPacket{packet.error()}});
    if (options_.observer) options_.observer(codec_.trace_received(*packet, **header));
    inbox_.consume(size);
    return std::optional<Packet>{*packet};
}

Step Client::Session::handle_connack(const Packet& packet) {
    if (packet.type != PacketType::ConnAck) return fail(NotConnAck{packet.type, packet.packet_id, packet.size});
    if (codec_.v5()) return handle_connack_v5(packet);
    if (packet.return_code > 5) return fail(UnknownReturnCode{packet.return_code});
    if (packet.return_code != 0) return fail(ConnectRefused{packet.return_code});
    return accepted(packet);
}

// What the broker says of itself holds from here on: its limits, its keep-alive, the id it gave us.
Step Client::Session::handle_connack_v5(const Packet& packet) {
    if (packet.return_code != 0) {
        return fail(ConnectRefused{packet.return_code, std::string(packet.v5->reason_string),
                                   packet.v5->broker.server_reference.value_or("")});
    }
    broker_ = packet.v5->broker;
    window_ = std::min<std::size_t>(IN_FLIGHT_WINDOW, broker_.receive_maximum);
    qos2_window_ = std::min<std::size_t>(QOS2_IN_FLIGHT_WINDOW, broker_.receive_maximum);
    if (broker_.server_keep_alive_s) keep_alive_ = KeepAlive(*broker_.server_keep_alive_s);
    return accepted(packet);
}

// Either level's CONNACK that accepted the connection.
Step Client::Session::accepted(const Packet& packet) {
    phase_ = Phase::Connected;
    resumed_ = packet.session_present && !options_.clean_session;
    keep_alive_.sent(time_.now());
    // The ids of an earlier connection mean nothing to a broker that starts afresh.
    if (!packet.session_present) awaited_.forget_unreleased();
    if (options_.step_observer)
        options_.step_observer(ConnectionStep{ConnectionAccepted{packet.session_present, &broker_}});
    return Event{Connected{packet.session_present, &broker_}};
}

// MQTT 5: a PUBACK or PUBREC of 0x80 and above refuses the message, and its exchange is over.
Step Client::Session::acknowledged(const Packet& packet, PacketType awaited) {
    const std::uint16_t id = packet.packet_id;
    const std::uint8_t code = packet.v5 ? packet.v5->reason_code : 0;
    if (code < REASON_FAILURE) return Step::keep_going();
    auto publish = awaited == PacketType::PubAck ? awaited_.take_puback(id) : awaited_.take_pubrec(id);
    // Not awaited: handled as any acknowledgement out of turn.
    if (!publish) return Step::keep_going();
    return Event{PublishRefused{id, publish->sequence, code, packet.v5->reason_string}};
}

Step Client::Session::handle(const Packet& packet) {
    if (phase_ == Phase::AwaitingConnAck) return handle_connack(packet);
    const std::uint16_t id = packet.packet_id;
    switch (packet.type) {
        case PacketType::PubAck:
            if (Step refused = acknowledged(packet, PacketType::PubAck); refused.has_event()) return refused;
            if (const auto publish = awaited_.take_puback(id)) return Event{PublishAcked{id, publish->sequence}};
            // How a broker that does not do QoS 2 answers it: the message went no further than QoS 1.
            if (awaited_.awaits_pubrec(id)) return fail(Qos2Downgraded{id});
            return fail(UnsolicitedAck{packet.type, id});
        case PacketType::SubAck:
            if (!awaited_.take_suback(id)) return fail(UnsolicitedAck{packet.type, id});
            if (packet.v5 && packet.return_code >= REASON_FAILURE) {
                return Event{SubscriptionRefused{id, packet.return_code, packet.v5->reason_string}};
            }
            if (packet.return_code == SUBACK_REFUSED) return Event{SubscriptionRefused{id}};
            return Event{Subscribed{id}};
        case PacketType::Publish: return receive_publish(packet);
        case PacketType::PubRel:
            awaited_.released(id);
            hold_ack(PacketType::PubComp, id);
            return Step::keep_going();
        case PacketType::PingResp: keep_alive_.answered(); return Step::keep_going();
        case PacketType::PubRec: {
            if (Step refused = acknowledged(packet, PacketType::PubRec); refused.has_event()) return refused;
            auto publish = awaited_.take_pubrec(id);
            if (!publish) return fail(UnsolicitedAck{packet.type, id});
            trace_from_end([&] { codec_.encode_ack(outbox_.bytes, PacketType::PubRel, id); });
            awaited_.await_pubcomp(id, time_.now() + options_.ack_timeout, std::move(*publish));
            return Step::keep_going();
        }
        case PacketType::PubComp:
            if (const auto publish = awaited_.take_pubcomp(id)) return Event{PublishAcked{id, publish->sequence}};
            return fail(UnsolicitedAck{packet.type, id});
        case PacketType::UnsubAck:
            // We never unsubscribe.
            return fail(UnsolicitedAck{packet.type, id});
        case PacketType::Disconnect:
            if (!packet.v5) return fail(UnexpectedPacket{packet.type});
            return fail(BrokerDisconnected{packet.v5->reason_code, std::string(packet.v5->reason_string),
                                           std::string(packet.v5->server_reference),
                                           broker_.assigned_client_id.value_or(options_.client_id)});
        default: return fail(UnexpectedPacket{packet.type});
    }
}

Step Client::Session::receive_publish(const Packet& packet) {
    const std::uint16_t id = packet.packet_id;
    if (packet.qos == 2 && awaited_.handed_on(id)) {
        // A copy of one handed on, here or on an earlier connection of the session: only answered, and
        // no sooner than the first one is.
        if (deferred_.holds_pubrec(id)) {
            deferred_.acks.push_back({PacketType::PubRec, id});
        } else {
            hold_ack(PacketType::PubRec, id);
        }
        return Step::keep_going();
    }
    const bool deferring = deferred_.enabled;
    if (deferring && deferred_.declining) return Step::keep_going();
    if (packet.qos == 2) awaited_.first_delivery(id);
    deferred_.last.reset();
    if (packet.qos > 0) {
        const PacketType answer = packet.qos == 1 ? PacketType::PubAck : PacketType::PubRec;
        if (deferring) {
            deferred_.last = deferred_.acks.size();
            deferred_.acks.push_back({answer, id});
        } else {
            hold_ack(answer, id);
        }
    }
    const MessageProperties* properties = packet.v5 && !packet.v5->message.empty() ? &packet.v5->message : nullptr;
    return Event{Message{packet.topic, packet.payload, packet.qos, (packet.flags & 0x01) != 0, properties}};
}

void Client::Session::hold_ack(PacketType type, std::uint16_t id) {
    // Held only behind other held ones or an empty outbox; behind anything else they go out with it.
    trace_from_end([&] { codec_.encode_ack(outbox_.bytes, type, id); });
    outbox_.acks.hold(time_.now());
}

void Client::Session::trace_from(std::size_t from) const {
    if (!options_.observer) return;
    while (from < outbox_.bytes.size()) {
        const std::string_view rest = std::string_view(outbox_.bytes).substr(from);
        const auto header = read_frame_header(rest);
        if (!header || !*header) return;
        options_.observer(codec_.trace_sent(rest.substr(0, (*header)->size()), traced_));
        from += (*header)->size();
    }
}

// Writes what is due, then waits for the link or the next timer and reads what came. A pull that
// may not wait reads only what is known to be there and gives TimedOut in place of waiting.
Step Client::Session::transfer() {
    if (outbox_.acks.full()) outbox_.acks.release_full();
    if (outbox_.due()) {
        // Written together with anything else, held acknowledgements are held no longer.
        outbox_.acks.release_with_output();
        if (Step failed = write_out(); failed.has_event()) return failed;
    }
    const bool reading = outbox_.bytes.size() <= OUTBOX_HIGH_WATER;
    if (reading && link_->has_buffered_input()) return read_in();
    if (pull_.no_wait) {
        if (reading && inbox_.more_likely()) return read_in();
        return Event{TimedOut{}};
    }
    short wanted = reading ? POLLIN : 0;
    if (outbox_.due()) wanted |= POLLOUT;
    if (phase_ == Phase::AwaitingConnAck || awaited_.publishes_in_flight() > 0) {
        link_->answer_awaited();
    }
    const short extra = link_->wait_events();
    pollfd target{link_->fd(), static_cast<short>(wanted | extra), 0};
    std::optional<Clock::time_point> until = next_timer();
    if (pull_.deadline && (!until || *pull_.deadline < *until)) until = pull_.deadline;
    if (options_.stop_waiting && options_.stop_waiting()) return Event{TimedOut{}};
    const int ready = time_.wait(target, until);
    if (ready < 0 && errno != EINTR) return fail(IoFailed{errno, link_phase()});
    if (ready > 0 && reading && (target.revents & (POLLIN | POLLHUP | POLLERR | extra))) {
        if (Step failed = read_in(); failed.has_event()) return failed;
    }
    return check_timers();
}

Step Client::Session::write_out() {
    const auto written = link_->send(outbox_.bytes, link_phase());
    if (!written) return fail(written.error());
    const Clock::time_point now = time_.now();
    if (!outbox_.took(*written, now, options_.write_stall_timeout)) return Step::keep_going();
    // Keep-alive counts from the last packet sent.
    if (phase_ == Phase::Connected) keep_alive_.sent(now);
    if (outbox_.qos0_count != 0) {
        const std::size_t count = outbox_.qos0_count;
        outbox_.qos0_count = 0;
        outbox_.unwritten_qos0.clear();
        return Event{PublishWritten{count}};
    }
    return Step::keep_going();
}

Step Client::Session::read_in() {
    inbox_.compact();
    const auto got = link_->receive(inbox_.free_space(), inbox_.room(), link_phase());
    if (!got) return fail(got.error());
    inbox_.filled(*got);
    return Step::keep_going();
}

Step Client::Session::check_timers() {
    const Clock::time_point now = time_.now();
    if (phase_ == Phase::AwaitingConnAck) {
        if (now >= connect_deadline_) return fail(ConnectTimedOut{true, options_.connect_timeout});
        return Step::keep_going();
    }
    if (outbox_.stall_deadline && now >= *outbox_.stall_deadline) return fail(WriteStalled{});
    if (const auto late = awaited_.overdue(now)) {
        // As for the ping below: the acknowledgement may have been read without being handled yet.
        if (inbox_.has_whole_packet()) return Step::keep_going();
        const auto waited = late->awaited == PacketType::SubAck ? options_.suback_timeout : options_.ack_timeout;
        return fail(AckOverdue{late->awaited, late->id, waited});
    }
    if (const auto due = outbox_.acks.due(); due && now >= *due) outbox_.acks.release_late();
    if (keep_alive_.unanswered(now)) {
        // A pull that ended at its deadline may have read the PINGRESP without handling it yet.
        if (inbox_.has_whole_packet()) return Step::keep_going();
        return fail(PingUnanswered{keep_alive_.period()});
    }
    if (keep_alive_.ping_due(now)) return ping(now);
    return Step::keep_going();
}

// The PINGREQ goes out in the pull that finds it due, even one whose deadline has passed: the next pull
// may be a long wait away.
Step Client::Session::ping(Clock::time_point now) {
    trace_from_end([&] { codec_.encode_bare(outbox_.bytes, PacketType::PingReq); });
    keep_alive_.pinged(now);
    outbox_.acks.release_with_output();
    return write_out();
}

std::optional<Clock::time_point> Client::Session::next_timer() const {
    std::optional<Clock::time_point> next;
    const auto earliest = [&next](std::optional<Clock::time_point> candidate) {
        if (candidate && (!next || *candidate < *next)) next = candidate;
    };
    if (phase_ == Phase::AwaitingConnAck) {
        earliest(connect_deadline_);
    } else if (phase_ == Phase::Connected) {
        earliest(outbox_.stall_deadline);
        earliest(keep_alive_.next());
        earliest(awaited_.next_due());
    }
    earliest(outbox_.acks.due());
    return next;
}

std::optional<Clock::time_point> Client::Session::pull_by() const {
    if (phase_ == Phase::Idle || phase_ == Phase::Ended || disconnect_requested_) return std::nullopt;
    if (inbox_.has_whole_packet()) return time_.now();
    return next_timer();
}

std::vector<Unfinished> Client::Session::unfinished() const {
    std::vector<Unfinished> left;
    const auto keep = [&left](const OutgoingPublish& publish, std::uint16_t id, bool released) {
        left.push_back({publish.topic, publish.payload, publish.qos, publish.retain, publish.sequence, id, released,
                        publish.properties ? *publish.properties : MessageProperties{}});
    };
    for (const auto& sent : awaited_.in_flight()) keep(*sent.publish, sent.id, sent.released);
    for (const OutgoingPublish& publish : outbox_.unwritten_qos0) keep(publish, 0, false);
    // Those handed over come before those still queued; of them, QoS 0 ones may have gone ahead.
    std::sort(left.begin(), left.end(),
              [](const Unfinished& a, const Unfinished& b) { return a.sequence < b.sequence; });
    for (const Request& request : requests_) {
        if (const auto* publish = std::get_if<PublishRequest>(&request)) {
            keep(publish->publish, publish->packet_id, false);
        }
        if (const auto* release = std::get_if<ReleaseRequest>(&request)) {
            keep(release->publish, release->packet_id, true);
        }
    }
    return left;
}

Client::Client(std::unique_ptr<Session> session) : session_(std::move(session)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client, Error> Client::create(const Options& options, std::size_t queue_capacity) {
    return ClientTesting::create(options, queue_capacity, open_tcp_link);
}

Result<Client, Error> ClientTesting::create(const Options& options, std::size_t queue_capacity, LinkOpener open) {
    // A packet the buffer cannot hold whole could never be decoded.
    if (options.max_packet_size > RECEIVE_BUFFER_SIZE) {
        return unexpected(Error{PacketLimitTooLarge{options.max_packet_size, RECEIVE_BUFFER_SIZE}});
    }
    // A broker drops a CONNECT over its limit without an answer, as a network fault would end it. A field
    // beyond its 16-bit length is always over, so the encoder never cuts one.
    if (const std::uint64_t size = codec_for(options).connect_packet_size(options); size > options.max_packet_size) {
        return unexpected(Error{ConnectOversize{size, options.max_packet_size}});
    }
    // The password is binary data and may hold any byte; the other two are UTF-8 strings.
    if (!fits_string_field(options.client_id) || (options.username && !fits_string_field(*options.username)) ||
        (options.password && options.password->size() > MAX_FIELD_SIZE)) {
        return unexpected(Error{FieldInvalid{}});
    }
    // The broker publishes the will as any message: its topic follows the publish rules.
    if (options.will && (!Client::can_publish_to(options.will->topic) || options.will->topic.size() > MAX_FIELD_SIZE ||
                         options.will->message.size() > MAX_FIELD_SIZE || options.will->qos > 2)) {
        return unexpected(Error{FieldInvalid{}});
    }
    if (options.protocol_version == ProtocolVersion::V5 && options.will &&
        !are_valid_properties(options.will->properties)) {
        return unexpected(Error{FieldInvalid{}});
    }
    return Client(std::make_unique<Client::Session>(options, queue_capacity, std::move(open)));
}

bool Client::can_publish_to(std::string_view topic) { return !has_wildcard(topic) && is_topic_text(topic); }

Result<void, Error> Client::queue_publish(std::string_view topic, std::string_view payload, std::uint8_t qos,
                                          bool retain, bool dup) {
    if (qos > 2 || !can_publish_to(topic)) return unexpected(Error{RequestRefused{}});
    return session_->queue(PublishRequest{OutgoingPublish{std::string(topic), std::string(payload), qos, retain}, dup});
}

Result<void, Error> Client::queue_publish(std::string_view topic, std::string_view payload, std::uint8_t qos,
                                          bool retain, const MessageProperties& properties) {
    if (properties.empty()) return queue_publish(topic, payload, qos, retain);
    // 3.1.1 has nowhere to put them.
    if (!session_->speaks_v5() || !are_valid_properties(properties)) return unexpected(Error{RequestRefused{}});
    if (qos > 2 || !can_publish_to(topic)) return unexpected(Error{RequestRefused{}});
    OutgoingPublish publish{std::string(topic), std::string(payload), qos, retain};
    publish.properties = std::make_shared<const MessageProperties>(properties);
    return session_->queue(PublishRequest{std::move(publish), false});
}

Result<void, Error> Client::queue_resend(Unfinished unfinished) {
    if (unfinished.qos > 2 || !can_publish_to(unfinished.topic)) return unexpected(Error{RequestRefused{}});
    // A QoS 0 message has no id to keep, and only QoS 2 has a release.
    if (unfinished.qos == 0 && unfinished.packet_id != 0) return unexpected(Error{RequestRefused{}});
    if (unfinished.released && unfinished.qos != 2) return unexpected(Error{RequestRefused{}});
    const bool sent_before = unfinished.packet_id != 0;
    if (!unfinished.properties.empty() && (!session_->speaks_v5() || !are_valid_properties(unfinished.properties))) {
        return unexpected(Error{RequestRefused{}});
    }
    OutgoingPublish publish{std::move(unfinished.topic), std::move(unfinished.payload), unfinished.qos,
                            unfinished.retain};
    if (!unfinished.properties.empty()) {
        publish.properties = std::make_shared<const MessageProperties>(std::move(unfinished.properties));
    }
    if (unfinished.released && sent_before) {
        return session_->queue(ReleaseRequest{std::move(publish), unfinished.packet_id});
    }
    return session_->queue(PublishRequest{std::move(publish), sent_before, unfinished.packet_id});
}

Result<void, Error> Client::queue_subscribe(std::string_view filter, std::uint8_t qos) {
    if (qos > 2 || !is_valid_filter(filter) || !is_topic_text(filter)) return unexpected(Error{RequestRefused{}});
    return session_->queue(SubscribeRequest{std::string(filter), qos});
}

Result<void, Error> Client::queue_subscribe(std::string_view filter, std::uint8_t qos,
                                            const SubscribeOptions& options) {
    if (options == SubscribeOptions{}) return queue_subscribe(filter, qos);
    if (!session_->speaks_v5() || options.retain_handling > 2) return unexpected(Error{RequestRefused{}});
    // A shared subscription with no-local is a protocol error (MQTT 5.0 §3.8.3.1).
    if (options.no_local && filter.starts_with("$share/")) return unexpected(Error{RequestRefused{}});
    if (qos > 2 || !is_valid_filter(filter) || !is_topic_text(filter)) return unexpected(Error{RequestRefused{}});
    return session_->queue(SubscribeRequest{std::string(filter), qos, options});
}

bool Client::has_room() const { return session_->has_room(); }

std::size_t Client::unwritten_bytes() const { return session_->unwritten(); }

std::vector<Unfinished> Client::unfinished() const { return session_->unfinished(); }

Event Client::next_event(std::optional<Clock::time_point> deadline) { return session_->next_event(deadline); }

Event Client::next_ready_event() { return session_->next_ready_event(); }

std::optional<Clock::time_point> Client::pull_by() const { return session_->pull_by(); }

bool Client::await_releases(std::optional<Clock::time_point> until) { return session_->await_releases(until); }

void Client::acknowledge_when_done() { session_->acknowledge_when_done(); }

void Client::keep_unwritten() { session_->keep_unwritten(); }

void Client::messages_done() { session_->messages_done(); }

void Client::decline_last_message() { session_->decline_last_message(); }

void Client::decline_messages() { session_->decline_messages(); }

std::vector<std::uint16_t> Client::unreleased() const { return session_->unreleased(); }

void Client::resume_unreleased(std::vector<std::uint16_t> ids) { session_->resume_unreleased(std::move(ids)); }

void Client::request_disconnect() { session_->disconnect(); }

void Client::await_close(std::chrono::steady_clock::time_point until) { session_->await_close(until); }

}  // namespace zarvo::mqtt

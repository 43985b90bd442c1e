#include "mqtt/client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

#include "ack_batch.h"
#include "awaited_acks.h"
#include "base/tcp_connect.h"
#include "client_testing.h"
#include "packet.h"
#include "mqtt/topic_rules.h"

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

struct Request {
    bool subscribe;
    std::string topic;
    std::string payload;
    std::uint8_t qos;
    bool retain;
    bool dup = false;
    std::uint64_t sequence = 0;  // publishes only
    // Queued, the id an earlier connection of the session gave it (0: a new id); handed over, its own.
    std::uint16_t packet_id = 0;
    bool release_only = false;  // a QoS 2 resend whose PUBREC came: only the PUBREL goes again
};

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

}  // namespace

// One connection's whole state. Every failure ends it: the link closes and the stream ends.
class Client::Session {
public:
    Session(const Options& options, std::size_t queue_capacity, LinkOpener open)
        : options_(options), queue_capacity_(queue_capacity), open_(std::move(open)) {}

    Result<void, Error> queue(Request request);
    bool has_room() const {
        return requests_.size() < queue_capacity_ && !disconnect_requested_ && outbox_.size() < OUTBOX_LIMIT;
    }
    std::size_t unwritten() const { return outbox_.size(); }
    std::vector<Unfinished> unfinished() const;
    Event next_event(std::optional<Clock::time_point> deadline);
    Event next_ready_event();
    std::optional<Clock::time_point> pull_by() const;
    bool await_releases(std::optional<Clock::time_point> until);
    void disconnect();
    void acknowledge_when_done() { acknowledge_when_done_ = true; }
    void messages_done();
    void decline_last_message();
    void decline_messages() { declining_ = true; }
    std::vector<std::uint16_t> unreleased() const { return awaited_.unreleased_ids(); }
    void resume_unreleased(std::vector<std::uint16_t> ids) { awaited_.resume_unreleased(std::move(ids)); }

private:
    enum class Phase { Idle, AwaitingConnAck, Connected, Ended };

    Step step();
    Step start();
    Step hand_over_requests();
    Step handle(const Packet& packet);
    Step handle_connack(const Packet& packet);
    Step transfer();
    Step write_out();
    Step read_in();
    Step check_timers();
    void hold_ack(PacketType type, std::uint16_t id);
    Step receive_publish(const Packet& packet);
    // Where the broker kept nothing of the session, a resend is a new publish: known from the CONNACK on.
    void settle_resend(Request& request) const {
        if (phase_ != Phase::Connected || resumed_) return;
        request.packet_id = 0;
        request.release_only = false;
    }
    // The id a request goes under, kept in it: none at QoS 0, a resend's own where the broker kept the
    // session, else a new one.
    std::uint16_t take_packet_id(Request& request) {
        settle_resend(request);
        if (!request.subscribe && request.qos == 0) {
            request.packet_id = 0;
        } else if (request.packet_id == 0) {
            request.packet_id = awaited_.next_id();
        }
        return request.packet_id;
    }
    // Tells the observer of each packet encoded into the outbox from `from` on.
    void trace_from(std::size_t from) const;
    // Runs `encode`, which appends to the outbox, and tells the observer of what it appended.
    template <typename Encode>
    void trace_from_end(Encode encode) {
        const std::size_t from = outbox_.size();
        encode();
        trace_from(from);
    }
    Result<std::optional<Packet>, Error> next_packet();
    bool has_whole_packet() const;
    Step fail(Error error);
    Step ping(Clock::time_point now);
    // The earliest of the session's own deadlines.
    std::optional<Clock::time_point> next_timer() const;
    int poll_timeout() const;
    std::chrono::seconds keep_alive() const { return std::chrono::seconds(options_.keep_alive_s); }
    // The next PINGREQ is due a little before the period ends, so that it leaves within it.
    void keep_alive_from(Clock::time_point now) {
        if (options_.keep_alive_s > 0) ping_due_ = now + keep_alive() - PING_LEAD;
    }
    // Whether the outbox holds anything but acknowledgements still held back.
    bool outbox_due() const { return outbox_.size() > acks_.held_bytes() || acks_.full(); }
    LinkPhase link_phase() const {
        return phase_ == Phase::Connected ? LinkPhase::AfterConnAck : LinkPhase::BeforeConnAck;
    }

    const Options options_;
    const std::size_t queue_capacity_;
    const LinkOpener open_;
    Phase phase_ = Phase::Idle;
    // The broker kept the session of an earlier connection: resent messages keep their packet ids.
    bool resumed_ = false;
    bool disconnect_requested_ = false;
    std::vector<Request> requests_;
    AwaitedAcks awaited_;
    std::uint64_t publishes_queued_ = 0;
    // Each QoS 1 or 2 publish in flight under its packet id, kept whole until complete: what a caller
    // sends again on its next connection. The window bounds them.
    std::deque<Request> in_flight_;
    std::uint64_t take_sequence(std::uint16_t id) {
        const auto found = std::find_if(in_flight_.begin(), in_flight_.end(),
                                        [id](const Request& request) { return request.packet_id == id; });
        if (found == in_flight_.end()) return 0;
        const std::uint64_t sequence = found->sequence;
        in_flight_.erase(found);
        return sequence;
    }

    std::unique_ptr<Link> link_;
    Clock::time_point connect_deadline_;
    // Received bytes; [inbox_begin_, inbox_end_) are not decoded yet.
    std::unique_ptr<char[]> inbox_ = std::make_unique_for_overwrite<char[]>(RECEIVE_BUFFER_SIZE);
    std::size_t inbox_begin_ = 0;
    std::size_t inbox_end_ = 0;
    // Encoded packets not written yet, and when the link must next take some of them.
    std::string outbox_;
    std::optional<Clock::time_point> stall_deadline_;
    // QoS 0 messages in the outbox, reported once it is empty; kept until then for unfinished(). The
    // outbox limit bounds them.
    std::vector<Request> unwritten_qos0_;
    // The caller's deadline for the pull under way.
    std::optional<Clock::time_point> pull_deadline_;
    // The pull under way gives only what has arrived: it does not wait for the link.
    bool no_wait_ = false;
    // The last read filled the inbox: more is likely waiting in the link.
    bool more_input_likely_ = false;

    // Acknowledgements at the end of the outbox not sent yet.
    AckBatch acks_;
    // The acknowledgements of messages handed on, until the caller is done with them.
    struct Deferred {
        PacketType type;
        std::uint16_t id;
    };
    bool acknowledge_when_done_ = false;
    std::vector<Deferred> deferred_;
    // Where in deferred_ the last message handed on left its acknowledgement, if it did.
    std::optional<std::size_t> last_deferred_;
    bool declining_ = false;

    // Unset with keep-alive off.
    std::optional<Clock::time_point> ping_due_;
    // While a PINGREQ awaits its PINGRESP: when it was sent. Unanswered for a keep-alive period, the
    // connection is gone.
    std::optional<Clock::time_point> ping_sent_;
};

Result<void, Error> Client::Session::queue(Request request) {
    // Refused as a value here rather than once handed to the link, where it would end the connection and
    // what was queued with it. A PUBREL sent again carries no topic or payload.
    if (!request.release_only) {
        const std::uint64_t size = request.subscribe
                                       ? subscribe_packet_size(request.topic.size())
                                       : publish_packet_size(request.topic.size(), request.payload.size(), request.qos);
        if (size > options_.max_packet_size) return unexpected(Error{SendOversize{size, options_.max_packet_size}});
    }
    if (!has_room()) return unexpected(Error{RequestRefused{}});
    if (!request.subscribe) request.sequence = publishes_queued_++;
    settle_resend(request);
    requests_.push_back(std::move(request));
    return {};
}

Event Client::Session::next_event(std::optional<Clock::time_point> deadline) {
    pull_deadline_ = deadline;
    for (;;) {
        if (phase_ == Phase::Ended || disconnect_requested_) return Ended{};
        if (Step step = this->step(); step.has_event()) return std::move(step).take_event();
        if (deadline && Clock::now() >= *deadline) return TimedOut{};
    }
}

Event Client::Session::next_ready_event() {
    // Connecting means waiting: that is for the first pull.
    if (phase_ == Phase::Idle) return TimedOut{};
    no_wait_ = true;
    pull_deadline_.reset();
    Event event = Ended{};
    while (phase_ != Phase::Ended && !disconnect_requested_) {
        if (Step step = this->step(); step.has_event()) {
            event = std::move(step).take_event();
            break;
        }
    }
    no_wait_ = false;
    return event;
}

// Checked after every step: the last PUBREL ends the wait at once, not at the deadline.
bool Client::Session::await_releases(std::optional<Clock::time_point> until) {
    const Clock::time_point deadline =
        std::min(Clock::now() + options_.release_timeout, until.value_or(Clock::time_point::max()));
    pull_deadline_ = deadline;
    declining_ = true;
    while (awaited_.unreleased() > 0) {
        if (phase_ == Phase::Ended || disconnect_requested_) return false;
        if (Step step = this->step(); step.has_event()) {
            if (std::holds_alternative<ConnectionLost>(std::move(step).take_event())) return false;
        }
        if (Clock::now() >= deadline) return false;
    }
    return true;
}

void Client::Session::messages_done() {
    for (const Deferred& ack : deferred_) hold_ack(ack.type, ack.id);
    deferred_.clear();
    last_deferred_.reset();
}

void Client::Session::decline_last_message() {
    if (!last_deferred_) return;
    const Deferred last = deferred_[*last_deferred_];
    deferred_.erase(deferred_.begin() + static_cast<std::ptrdiff_t>(*last_deferred_));
    last_deferred_.reset();
    if (last.type != PacketType::PubRec) return;
    // Copies of it that came meanwhile go unanswered with it.
    awaited_.released(last.id);
    std::erase_if(deferred_,
                  [&last](const Deferred& ack) { return ack.type == PacketType::PubRec && ack.id == last.id; });
}

void Client::Session::disconnect() {
    if (disconnect_requested_) return;
    disconnect_requested_ = true;
    if (phase_ != Phase::Connected) return;
    // Best effort: what the link takes at once, without waiting; held acknowledgements go first.
    acks_.release_with_output();
    trace_from_end([&] { encode_bare(outbox_, PacketType::Disconnect); });
    link_->close(outbox_);
    outbox_.clear();
}

Step Client::Session::fail(Error error) {
    phase_ = Phase::Ended;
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
    trace_from_end([&] { encode_connect(outbox_, options_); });
    return Step::keep_going();
}

// In order; a QoS 1 or 2 message waits while the window is full, and everything behind it with it, as
// does everything while the output is at its limit.
Step Client::Session::hand_over_requests() {
    const Clock::time_point now = Clock::now();
    std::size_t handed = 0;
    for (Request& request : requests_) {
        if (outbox_.size() >= OUTBOX_LIMIT) break;
        const bool acknowledged = request.subscribe || request.qos > 0;
        if (!request.subscribe && acknowledged && awaited_.publishes_in_flight() >= IN_FLIGHT_WINDOW) break;
        if (!request.subscribe && request.qos == 2 && awaited_.qos2_in_flight() >= QOS2_IN_FLIGHT_WINDOW) break;
        const std::uint64_t size = request.subscribe
                                       ? subscribe_packet_size(request.topic.size())
                                       : publish_packet_size(request.topic.size(), request.payload.size(), request.qos);
        if (size > options_.max_packet_size) return fail(SendOversize{size, options_.max_packet_size});
        const std::uint16_t id = take_packet_id(request);
        const std::size_t from = outbox_.size();
        if (request.release_only) {
            encode_ack(outbox_, PacketType::PubRel, id);
            awaited_.await_pubcomp(id, now + options_.ack_timeout);
        } else if (request.subscribe) {
            encode_subscribe(outbox_, request.topic, id, request.qos);
            awaited_.await_suback(id, now + options_.suback_timeout);
        } else {
            encode_publish(outbox_, request.topic, request.payload, id, request.qos, request.retain, request.dup);
            if (request.qos == 1) awaited_.await_puback(id, now + options_.ack_timeout);
            if (request.qos == 2) awaited_.await_pubrec(id, now + options_.ack_timeout);
        }
        trace_from(from);
        ++handed;
        if (request.subscribe) continue;
        if (request.qos == 0) {
            unwritten_qos0_.push_back(std::move(request));
        } else {
            in_flight_.push_back(std::move(request));
        }
    }
    requests_.erase(requests_.begin(), requests_.begin() + static_cast<std::ptrdiff_t>(handed));
    return Step::keep_going();
}

// The next whole packet in the inbox, nothing while only part of one has arrived, or the error.
Result<std::optional<Packet>, Error> Client::Session::next_packet() {
    const std::string_view bytes(inbox_.get() + inbox_begin_, inbox_end_ - inbox_begin_);
    const auto header = read_frame_header(bytes);
    if (!header) return unexpected(Error{MalformedPacket{header.error()}});
    if (!*header) return std::optional<Packet>{};
    const std::uint64_t size = (*header)->size();
    // Refused from its header: the rest is never read, and a QoS 1 message is never acknowledged.
    if (size > options_.max_packet_size) return unexpected(Error{ReceiveOversize{size, options_.max_packet_size}});
    if (bytes.size() < size) return std::optional<Packet>{};
    auto packet = decode_packet(bytes.substr(0, size), **header);
    if (!packet) return unexpected(Error{MalformedPacket{packet.error()}});
    if (options_.observer) options_.observer(trace_received(*packet, **header));
    inbox_begin_ += size;
    return std::optional<Packet>{*packet};
}

bool Client::Session::has_whole_packet() const {
    const std::string_view bytes(inbox_.get() + inbox_begin_, inbox_end_ - inbox_begin_);
    const auto header = read_frame_header(bytes);
    return header && *header && (*header)->size() <= bytes.size();
}

Step Client::Session::handle_connack(const Packet& packet) {
    if (packet.type != PacketType::ConnAck) return fail(NotConnAck{packet.type, packet.packet_id, packet.size});
    if (packet.return_code > 5) return fail(UnknownReturnCode{packet.return_code});
    if (packet.return_code != 0) return fail(ConnectRefused{packet.return_code});
    phase_ = Phase::Connected;
    resumed_ = packet.session_present && !options_.clean_session;
    keep_alive_from(Clock::now());
    // The ids of an earlier connection mean nothing to a broker that starts afresh.
    if (!packet.session_present) awaited_.forget_unreleased();
    return Event{Connected{packet.session_present}};
}

Step Client::Session::handle(const Packet& packet) {
    if (phase_ == Phase::AwaitingConnAck) return handle_connack(packet);
    switch (packet.type) {
        case PacketType::PubAck:
            if (awaited_.take_puback(packet.packet_id)) {
                return Event{PublishAcked{packet.packet_id, take_sequence(packet.packet_id)}};
            }
            // How a broker that does not do QoS 2 answers it: the message went no further than QoS 1.
            if (awaited_.awaits_pubrec(packet.packet_id)) return fail(Qos2Downgraded{packet.packet_id});
            return fail(UnsolicitedAck{packet.type, packet.packet_id});
        case PacketType::SubAck:
            if (!awaited_.take_suback(packet.packet_id)) return fail(UnsolicitedAck{packet.type, packet.packet_id});
            if (packet.return_code == SUBACK_REFUSED) return Event{SubscriptionRefused{packet.packet_id}};
            return Event{Subscribed{packet.packet_id}};
        case PacketType::Publish: return receive_publish(packet);
        case PacketType::PubRel:
            awaited_.released(packet.packet_id);
            hold_ack(PacketType::PubComp, packet.packet_id);
            return Step::keep_going();
        case PacketType::PingResp: ping_sent_.reset(); return Step::keep_going();
        case PacketType::PubRec:
            if (!awaited_.take_pubrec(packet.packet_id)) return fail(UnsolicitedAck{packet.type, packet.packet_id});
            trace_from_end([&] { encode_ack(outbox_, PacketType::PubRel, packet.packet_id); });
            awaited_.await_pubcomp(packet.packet_id, Clock::now() + options_.ack_timeout);
            return Step::keep_going();
        case PacketType::PubComp:
            if (!awaited_.take_pubcomp(packet.packet_id)) return fail(UnsolicitedAck{packet.type, packet.packet_id});
            return Event{PublishAcked{packet.packet_id, take_sequence(packet.packet_id)}};
        case PacketType::UnsubAck:
            // We never unsubscribe.
            return fail(UnsolicitedAck{packet.type, packet.packet_id});
        default: return fail(UnexpectedPacket{packet.type});
    }
}

Step Client::Session::receive_publish(const Packet& packet) {
    const std::uint16_t id = packet.packet_id;
    if (packet.qos == 2 && awaited_.handed_on(id)) {
        // A copy of one handed on, here or on an earlier connection of the session: only answered, and
        // no sooner than the first one is.
        const bool waiting = std::any_of(deferred_.begin(), deferred_.end(), [id](const Deferred& ack) {
            return ack.type == PacketType::PubRec && ack.id == id;
        });
        if (waiting) {
            deferred_.push_back({PacketType::PubRec, id});
        } else {
            hold_ack(PacketType::PubRec, id);
        }
        return Step::keep_going();
    }
    const bool deferring = acknowledge_when_done_;
    if (deferring && declining_) return Step::keep_going();
    if (packet.qos == 2) awaited_.first_delivery(id);
    last_deferred_.reset();
    if (packet.qos > 0) {
        const PacketType answer = packet.qos == 1 ? PacketType::PubAck : PacketType::PubRec;
        if (deferring) {
            last_deferred_ = deferred_.size();
            deferred_.push_back({answer, id});
        } else {
            hold_ack(answer, id);
        }
    }
    return Event{Message{packet.topic, packet.payload, packet.qos, (packet.flags & 0x01) != 0}};
}

void Client::Session::hold_ack(PacketType type, std::uint16_t id) {
    // Held only behind other held ones or an empty outbox; behind anything else they go out with it.
    trace_from_end([&] { encode_ack(outbox_, type, id); });
    acks_.hold(Clock::now());
}

void Client::Session::trace_from(std::size_t from) const {
    if (!options_.observer) return;
    while (from < outbox_.size()) {
        const std::string_view rest = std::string_view(outbox_).substr(from);
        const auto header = read_frame_header(rest);
        if (!header || !*header) return;
        options_.observer(trace_sent(rest.substr(0, (*header)->size())));
        from += (*header)->size();
    }
}

// Writes what is due, then waits for the link or the next timer and reads what came. A pull that
// may not wait reads only what is known to be there and gives TimedOut in place of waiting.
Step Client::Session::transfer() {
    if (acks_.full()) acks_.release_full();
    if (!outbox_.empty() && outbox_due()) {
        // Written together with anything else, held acknowledgements are held no longer.
        acks_.release_with_output();
        if (Step failed = write_out(); failed.has_event()) return failed;
    }
    const bool reading = outbox_.size() <= OUTBOX_HIGH_WATER;
    if (reading && link_->has_buffered_input()) return read_in();
    if (no_wait_) {
        if (reading && more_input_likely_) return read_in();
        return Event{TimedOut{}};
    }
    short wanted = reading ? POLLIN : 0;
    if (!outbox_.empty() && outbox_due()) wanted |= POLLOUT;
    if (phase_ == Phase::AwaitingConnAck || awaited_.publishes_in_flight() > 0) {
        link_->answer_awaited();
    }
    const short extra = link_->wait_events();
    pollfd target{link_->fd(), static_cast<short>(wanted | extra), 0};
    const int ready = ::poll(&target, 1, poll_timeout());
    if (ready < 0 && errno != EINTR) return fail(IoFailed{errno, link_phase()});
    if (ready > 0 && reading && (target.revents & (POLLIN | POLLHUP | POLLERR | extra))) {
        if (Step failed = read_in(); failed.has_event()) return failed;
    }
    return check_timers();
}

Step Client::Session::write_out() {
    const auto written = link_->send(outbox_, link_phase());
    if (!written) return fail(written.error());
    outbox_.erase(0, *written);
    const Clock::time_point now = Clock::now();
    if (!outbox_.empty()) {
        // A stall is time without progress: every byte taken starts the wait afresh.
        if (*written > 0 || !stall_deadline_) stall_deadline_ = now + options_.write_stall_timeout;
        return Step::keep_going();
    }
    stall_deadline_.reset();
    // Keep-alive counts from the last packet sent.
    if (phase_ == Phase::Connected) keep_alive_from(now);
    if (!unwritten_qos0_.empty()) {
        const std::size_t count = unwritten_qos0_.size();
        unwritten_qos0_.clear();
        return Event{PublishWritten{count}};
    }
    return Step::keep_going();
}

Step Client::Session::read_in() {
    // Only part of one packet can be left over: move it to the front to make room.
    if (inbox_begin_ > 0) {
        std::memmove(inbox_.get(), inbox_.get() + inbox_begin_, inbox_end_ - inbox_begin_);
        inbox_end_ -= inbox_begin_;
        inbox_begin_ = 0;
    }
    const auto got = link_->receive(inbox_.get() + inbox_end_, RECEIVE_BUFFER_SIZE - inbox_end_, link_phase());
    if (!got) return fail(got.error());
    more_input_likely_ = *got > 0 && inbox_end_ + *got == RECEIVE_BUFFER_SIZE;
    inbox_end_ += *got;
    return Step::keep_going();
}

Step Client::Session::check_timers() {
    const Clock::time_point now = Clock::now();
    if (phase_ == Phase::AwaitingConnAck) {
        if (now >= connect_deadline_) return fail(ConnectTimedOut{true, options_.connect_timeout});
        return Step::keep_going();
    }
    if (stall_deadline_ && now >= *stall_deadline_) return fail(WriteStalled{});
    if (const auto late = awaited_.overdue(now)) {
        // As for the ping below: the acknowledgement may have been read without being handled yet.
        if (has_whole_packet()) return Step::keep_going();
        const auto waited = late->awaited == PacketType::SubAck ? options_.suback_timeout : options_.ack_timeout;
        return fail(AckOverdue{late->awaited, late->id, waited});
    }
    if (const auto due = acks_.due(); due && now >= *due) acks_.release_late();
    if (ping_sent_ && now >= *ping_sent_ + keep_alive()) {
        // A pull that ended at its deadline may have read the PINGRESP without handling it yet.
        if (has_whole_packet()) return Step::keep_going();
        return fail(PingUnanswered{keep_alive()});
    }
    if (!ping_sent_ && ping_due_ && now >= *ping_due_) return ping(now);
    return Step::keep_going();
}

// The PINGREQ goes out in the pull that finds it due, even one whose deadline has passed: the next pull
// may be a long wait away.
Step Client::Session::ping(Clock::time_point now) {
    trace_from_end([&] { encode_bare(outbox_, PacketType::PingReq); });
    ping_sent_ = now;
    acks_.release_with_output();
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
        earliest(stall_deadline_);
        earliest(ping_sent_ ? std::optional(*ping_sent_ + keep_alive()) : ping_due_);
        earliest(awaited_.next_due());
    }
    earliest(acks_.due());
    return next;
}

int Client::Session::poll_timeout() const {
    std::optional<Clock::time_point> next = next_timer();
    if (pull_deadline_ && (!next || *pull_deadline_ < *next)) next = pull_deadline_;
    return next ? poll_timeout_ms(*next) : -1;
}

std::optional<Clock::time_point> Client::Session::pull_by() const {
    if (phase_ == Phase::Idle || phase_ == Phase::Ended || disconnect_requested_) return std::nullopt;
    if (has_whole_packet()) return Clock::now();
    return next_timer();
}

std::vector<Unfinished> Client::Session::unfinished() const {
    std::vector<Unfinished> left;
    const auto keep = [&left](const Request& request, bool released) {
        left.push_back({request.topic, request.payload, request.qos, request.retain, request.sequence,
                        request.packet_id, released});
    };
    for (const Request& request : in_flight_) keep(request, awaited_.awaits_pubcomp(request.packet_id));
    for (const Request& request : unwritten_qos0_) keep(request, false);
    // Those handed over come before those still queued; of them, QoS 0 ones may have gone ahead.
    std::sort(left.begin(), left.end(),
              [](const Unfinished& a, const Unfinished& b) { return a.sequence < b.sequence; });
    for (const Request& request : requests_) {
        if (!request.subscribe) keep(request, request.release_only);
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
    if (const std::uint64_t size = connect_packet_size(options); size > options.max_packet_size) {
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
    return Client(std::make_unique<Client::Session>(options, queue_capacity, std::move(open)));
}

bool Client::can_publish_to(std::string_view topic) { return !has_wildcard(topic) && is_topic_text(topic); }

Result<void, Error> Client::queue_publish(std::string_view topic, std::string_view payload, std::uint8_t qos,
                                          bool retain, bool dup) {
    if (qos > 2 || !can_publish_to(topic)) return unexpected(Error{RequestRefused{}});
    return session_->queue({false, std::string(topic), std::string(payload), qos, retain, dup});
}

Result<void, Error> Client::queue_resend(Unfinished unfinished) {
    if (unfinished.qos > 2 || !can_publish_to(unfinished.topic)) return unexpected(Error{RequestRefused{}});
    // A QoS 0 message has no id to keep, and only QoS 2 has a release.
    if (unfinished.qos == 0 && unfinished.packet_id != 0) return unexpected(Error{RequestRefused{}});
    if (unfinished.released && unfinished.qos != 2) return unexpected(Error{RequestRefused{}});
    const bool sent_before = unfinished.packet_id != 0;
    return session_->queue({.subscribe = false,
                            .topic = std::move(unfinished.topic),
                            .payload = std::move(unfinished.payload),
                            .qos = unfinished.qos,
                            .retain = unfinished.retain,
                            .dup = sent_before,
                            .packet_id = unfinished.packet_id,
                            .release_only = unfinished.released && sent_before});
}

Result<void, Error> Client::queue_subscribe(std::string_view filter, std::uint8_t qos) {
    if (qos > 2 || !is_valid_filter(filter) || !is_topic_text(filter)) return unexpected(Error{RequestRefused{}});
    return session_->queue({true, std::string(filter), {}, qos, false});
}

bool Client::has_room() const { return session_->has_room(); }

std::size_t Client::unwritten_bytes() const { return session_->unwritten(); }

std::vector<Unfinished> Client::unfinished() const { return session_->unfinished(); }

Event Client::next_event(std::optional<Clock::time_point> deadline) { return session_->next_event(deadline); }

Event Client::next_ready_event() { return session_->next_ready_event(); }

std::optional<Clock::time_point> Client::pull_by() const { return session_->pull_by(); }

bool Client::await_releases(std::optional<Clock::time_point> until) { return session_->await_releases(until); }

void Client::acknowledge_when_done() { session_->acknowledge_when_done(); }

void Client::messages_done() { session_->messages_done(); }

void Client::decline_last_message() { session_->decline_last_message(); }

void Client::decline_messages() { session_->decline_messages(); }

std::vector<std::uint16_t> Client::unreleased() const { return session_->unreleased(); }

void Client::resume_unreleased(std::vector<std::uint16_t> ids) { session_->resume_unreleased(std::move(ids)); }

void Client::request_disconnect() { session_->disconnect(); }

}  // namespace zarvo::mqtt

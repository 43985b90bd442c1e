#include "mqtt/client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/tcp_connect.h"
#include "mqtt/connection_text.h"
#include "mqtt/packet.h"
#include "mqtt/tls_link.h"
#include "mqtt/topic_rules.h"

namespace {

using Clock = std::chrono::steady_clock;

// A packet with a field beyond its 16-bit limit is then always over the largest allowed size, so the
// size check refuses it before the encoder could cut its length.
static_assert(RECEIVE_BUFFER_SIZE <= MAX_FIELD_SIZE + 1);
// Past this much unwritten output we stop reading: a peer that does not take our acknowledgements
// must not make us buffer without end.
constexpr std::size_t OUTBOX_HIGH_WATER = 64 * 1024;

// Acknowledgements of incoming messages are held back and sent together: a broker whose client answers
// every read at once wakes it for every message or two, one that sees them gather sends in batches.
// None waits longer than this: short beside any broker's retry interval, long enough for a burst to gather.
constexpr std::chrono::milliseconds ACK_HOLD{2};
// How many are sent at once at most. Below mosquitto's default window of 20 unacknowledged messages, so
// a full batch does not wait on a broker that has stopped sending for want of acknowledgements.
constexpr std::size_t MAX_ACK_BATCH = 16;
// A broker with a window smaller than the batch stops sending until the hold time ends. So the batch
// starts at 1 and doubles after a run of batches that filled up; a full batch shows the window is at
// least that large. When the hold time has to end a batch larger than any that filled up, the window
// may be the cause: the batch halves and the run needed doubles, so against a window of 1 the stalls
// soon come only once per MAX_ACK_RUN batches. A batch no larger than one that filled up waited on a
// pause of the sender, not on the window, and changes nothing.
constexpr std::size_t FIRST_ACK_RUN = 4;
constexpr std::size_t MAX_ACK_RUN = 1024;
// PUBACK, PUBREC and PUBCOMP: a fixed header and the packet id.
constexpr std::size_t ACK_SIZE = 4;

struct Request {
    bool subscribe;
    std::string topic;
    std::string payload;
    std::uint8_t qos;
    bool retain;
};

// Text fields of the CONNECT: UTF-8 strings may not hold U+0000; all need a 16-bit length.
bool fits_string_field(std::string_view text) {
    return text.size() <= MAX_FIELD_SIZE && text.find('\0') == std::string_view::npos;
}

// Tries every address in turn until one accepts, all within `deadline`. The error is the connection
// error text: the last address's refusal, or the network timeout.
Result<UniqueFd, std::string> open_connection(const AddressList& addresses, Clock::time_point deadline) {
    ConnectFailure last;
    for (const addrinfo* address = addresses.get(); address; address = address->ai_next) {
        auto connected = connect_before(*address, deadline);
        if (connected) {
            // Every packet goes out whole in one write; waiting to merge them only adds latency.
            const int on = 1;
            ::setsockopt(connected->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return std::move(connected).value();
        }
        last = connected.error();
        if (last.timed_out) break;  // the deadline is shared by all addresses
    }
    if (last.timed_out) return unexpected(std::string(NETWORK_TIMEOUT_TEXT));
    return unexpected(io_error_text(last.os_error, LinkPhase::BeforeConnAck));
}

// What one step of the session gives: an event for the caller, or nothing yet and the session goes on.
class Step {
public:
    static Step keep_going() { return Step(); }
    Step(MqttEvent event) : event_(std::move(event)) {}

    bool has_event() const { return event_.has_value(); }
    MqttEvent take_event() && { return std::move(*event_); }

private:
    Step() = default;
    std::optional<MqttEvent> event_;
};

// Packet ids handed out and the acknowledgements the broker still owes for them, each by its deadline.
class AwaitedAcks {
public:
    // An acknowledgement the broker let pass its deadline.
    struct Overdue {
        PacketType awaited;
        std::uint16_t id;
    };

    // 1 to 65535: an id of 0 is not allowed.
    std::uint16_t next_id() { return last_id_ = static_cast<std::uint16_t>(last_id_ % 65535 + 1); }
    // Deadlines of one kind come in order, each the same period after its packet: the first is the earliest.
    void await_puback(std::uint16_t id, Clock::time_point due) { pubacks_.push_back({id, due}); }
    void await_pubrec(std::uint16_t id, Clock::time_point due) { pubrecs_.push_back({id, due}); }
    void await_pubcomp(std::uint16_t id, Clock::time_point due) { pubcomps_.push_back({id, due}); }
    void await_suback(std::uint16_t id, Clock::time_point due) { subacks_.push_back({id, due}); }
    // False when the broker acknowledges what it was never sent, or twice.
    bool take_puback(std::uint16_t id) { return take(pubacks_, id); }
    bool take_pubrec(std::uint16_t id) { return take(pubrecs_, id); }
    bool take_pubcomp(std::uint16_t id) { return take(pubcomps_, id); }
    bool take_suback(std::uint16_t id) { return take(subacks_, id); }
    bool awaits_pubrec(std::uint16_t id) const { return find(pubrecs_, id) != pubrecs_.end(); }
    // Messages sent whose exchange is not complete.
    std::size_t publishes_in_flight() const { return pubacks_.size() + qos2_in_flight(); }
    std::size_t qos2_in_flight() const { return pubrecs_.size() + pubcomps_.size(); }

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
    bool first_delivery(std::uint16_t id) {
        if (std::find(unreleased_.begin(), unreleased_.end(), id) != unreleased_.end()) return false;
        unreleased_.push_back(id);
        return true;
    }
    void released(std::uint16_t id) { (void)take(unreleased_, id); }
    std::size_t unreleased() const { return unreleased_.size(); }

private:
    struct Owed {
        std::uint16_t id;
        Clock::time_point due;
    };

    static std::vector<Owed>::const_iterator find(const std::vector<Owed>& awaited, std::uint16_t id) {
        return std::find_if(awaited.begin(), awaited.end(), [id](const Owed& owed) { return owed.id == id; });
    }
    static bool take(std::vector<Owed>& awaited, std::uint16_t id) {
        const auto found = find(awaited, id);
        if (found == awaited.end()) return false;
        awaited.erase(found);
        return true;
    }
    static bool take(std::vector<std::uint16_t>& awaited, std::uint16_t id) {
        const auto found = std::find(awaited.begin(), awaited.end(), id);
        if (found == awaited.end()) return false;
        awaited.erase(found);
        return true;
    }

    std::uint16_t last_id_ = 0;
    std::vector<Owed> pubacks_;
    std::vector<Owed> pubrecs_;
    std::vector<Owed> pubcomps_;
    std::vector<Owed> subacks_;
    std::vector<std::uint16_t> unreleased_;
};

// The connection's byte stream: the TCP socket itself, or TLS over it. Errors are final texts.
class Link {
public:
    Link() = default;
    explicit Link(UniqueFd socket) : socket_(std::move(socket)) {}
    explicit Link(TlsLink tls) : tls_(std::move(tls)) {}

    int fd() const { return tls_ ? tls_->fd() : socket_.get(); }
    // What the last send or receive must wait for besides the usual: TLS may need to read to write.
    short extra_wait() const { return extra_wait_; }
    // Input already inside the TLS library, which poll(2) cannot see.
    bool has_buffered_input() const { return tls_ && tls_->has_buffered_input(); }

    // Bytes taken from the front of `bytes`, without blocking; 0 when the socket is full.
    Result<std::size_t, std::string> send(std::string_view bytes, LinkPhase phase) {
        extra_wait_ = 0;
        if (tls_) return settle(tls_->send(bytes), phase);
        const ssize_t written = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written >= 0) return static_cast<std::size_t>(written);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::size_t{0};
        return unexpected(io_error_text(errno, phase));
    }

    // Bytes read into `buffer`, without blocking; 0 when nothing is ready. The peer closing is an error.
    Result<std::size_t, std::string> receive(char* buffer, std::size_t capacity, LinkPhase phase) {
        extra_wait_ = 0;
        if (tls_) return settle(tls_->receive(buffer, capacity), phase);
        const ssize_t got = ::read(socket_.get(), buffer, capacity);
        if (got > 0) return static_cast<std::size_t>(got);
        if (got == 0) return unexpected(closed_text(phase));
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::size_t{0};
        return unexpected(io_error_text(errno, phase));
    }

    // Best effort, as a connection ends: what the socket takes at once, then TLS's closing notice.
    void send_last(std::string_view bytes) {
        (void)send(bytes, LinkPhase::AfterConnAck);
        if (tls_) tls_->shutdown();
    }

private:
    Result<std::size_t, std::string> settle(Result<TlsIo, TlsFailure> done, LinkPhase phase) {
        if (!done) return unexpected(done.error().message(phase));
        if (done->closed) return unexpected(closed_text(phase));
        extra_wait_ = done->wait;
        return done->bytes;
    }

    UniqueFd socket_;
    std::optional<TlsLink> tls_;
    short extra_wait_ = 0;
};

}  // namespace

// One connection's whole state. Every failure ends it: the socket closes and the stream ends.
class MqttClient::Session {
public:
    Session(const MqttOptions& options, std::size_t queue_capacity)
        : options_(options), queue_capacity_(queue_capacity) {}

    Result<void, MqttClientError> queue(Request request);
    bool has_room() const { return requests_.size() < queue_capacity_ && !disconnect_requested_; }
    std::size_t unreleased() const { return awaited_.unreleased(); }
    MqttEvent next_event(std::optional<Clock::time_point> deadline);
    MqttEvent next_ready_event();
    bool await_releases(Clock::time_point deadline);
    void disconnect();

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
    void release_acks_by_count();
    void release_acks_by_time();
    Result<std::optional<Packet>, std::string> next_packet();
    bool has_whole_packet() const;
    Step fail(std::string text);
    int poll_timeout() const;
    // Whether the outbox holds anything but acknowledgements still held back.
    bool outbox_due() const { return outbox_.size() > held_ack_bytes_ || held_acks_ >= ack_batch_; }
    LinkPhase link_phase() const {
        return phase_ == Phase::Connected ? LinkPhase::AfterConnAck : LinkPhase::BeforeConnAck;
    }

    const MqttOptions options_;
    const std::size_t queue_capacity_;
    Phase phase_ = Phase::Idle;
    bool disconnect_requested_ = false;
    std::vector<Request> requests_;
    AwaitedAcks awaited_;

    Link link_;
    Clock::time_point connect_deadline_;
    // Received bytes; [inbox_begin_, inbox_end_) are not decoded yet.
    std::unique_ptr<char[]> inbox_ = std::make_unique_for_overwrite<char[]>(RECEIVE_BUFFER_SIZE);
    std::size_t inbox_begin_ = 0;
    std::size_t inbox_end_ = 0;
    // Encoded packets not written yet, and when they must be gone.
    std::string outbox_;
    std::optional<Clock::time_point> flush_deadline_;
    // QoS 0 messages in the outbox, reported once it is empty.
    std::size_t unwritten_qos0_ = 0;
    // The caller's deadline for the pull under way.
    std::optional<Clock::time_point> pull_deadline_;
    // The pull under way gives only what has arrived: it does not wait for the socket.
    bool no_wait_ = false;
    // The last read filled the inbox: more is likely waiting in the socket.
    bool more_input_likely_ = false;

    // Acknowledgements at the end of the outbox not sent yet, and when the first of them must go.
    std::size_t held_acks_ = 0;
    std::size_t held_ack_bytes_ = 0;
    Clock::time_point acks_due_;
    std::size_t ack_batch_ = 1;
    std::size_t full_batches_ = 0;  // in a row, since the hold time last ended one
    std::size_t ack_run_ = FIRST_ACK_RUN;
    std::size_t window_seen_ = 0;  // the largest batch that filled up

    Clock::time_point ping_due_;
    bool ping_awaited_ = false;
};

Result<void, MqttClientError> MqttClient::Session::queue(Request request) {
    // The queue takes requests while it has room and no disconnect was asked for.
    if (!has_room()) return unexpected(MqttClientError::request_refused());
    requests_.push_back(std::move(request));
    return {};
}

MqttEvent MqttClient::Session::next_event(std::optional<Clock::time_point> deadline) {
    pull_deadline_ = deadline;
    for (;;) {
        if (phase_ == Phase::Ended || disconnect_requested_) return Ended{};
        if (Step step = this->step(); step.has_event()) return std::move(step).take_event();
        if (deadline && Clock::now() >= *deadline) return TimedOut{};
    }
}

MqttEvent MqttClient::Session::next_ready_event() {
    // Connecting means waiting: that is for the first pull.
    if (phase_ == Phase::Idle) return TimedOut{};
    no_wait_ = true;
    pull_deadline_.reset();
    MqttEvent event = Ended{};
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
bool MqttClient::Session::await_releases(Clock::time_point deadline) {
    pull_deadline_ = deadline;
    while (awaited_.unreleased() > 0) {
        if (phase_ == Phase::Ended || disconnect_requested_) return false;
        if (Step step = this->step(); step.has_event()) {
            if (std::holds_alternative<ConnectionLost>(std::move(step).take_event())) return false;
        }
        if (Clock::now() >= deadline) return false;
    }
    return true;
}

void MqttClient::Session::disconnect() {
    if (disconnect_requested_) return;
    disconnect_requested_ = true;
    if (phase_ != Phase::Connected) return;
    // Best effort: what the socket takes at once, without waiting; held acknowledgements go first.
    held_acks_ = 0;
    held_ack_bytes_ = 0;
    encode_bare(outbox_, PacketType::Disconnect);
    link_.send_last(outbox_);
    outbox_.clear();
}

Step MqttClient::Session::fail(std::string text) {
    phase_ = Phase::Ended;
    link_ = Link();
    return MqttEvent{ConnectionLost{std::move(text)}};
}

Step MqttClient::Session::step() {
    if (phase_ == Phase::Idle) return start();
    if (phase_ == Phase::Connected && !requests_.empty()) {
        if (Step failed = hand_over_requests(); failed.has_event()) return failed;
    }
    auto packet = next_packet();
    if (!packet) return fail(std::move(packet).error());
    if (*packet) return handle(**packet);
    return transfer();
}

Step MqttClient::Session::start() {
    const auto addresses = resolve_tcp(options_.host, std::to_string(options_.port));
    if (!addresses) return fail(lookup_error_text(addresses.error()));
    // The connection timeout counts from here: a slow lookup does not shorten it.
    connect_deadline_ = Clock::now() + options_.connect_timeout;
    // Trust is settled before a connection is opened: a CA file that cannot be used leaves none behind.
    std::optional<TlsContext> trust;
    if (options_.tls) {
        auto prepared = TlsContext::prepare(*options_.tls);
        if (!prepared) return fail(std::move(prepared).error());
        trust.emplace(std::move(prepared).value());
    }
    auto connected = open_connection(*addresses, connect_deadline_);
    if (!connected) return fail(std::move(connected).error());
    if (trust) {
        // The CONNECT, and the password in it, goes out only to a verified broker.
        auto secured = TlsLink::handshake(std::move(connected).value(), *trust, connect_deadline_);
        if (!secured) return fail(std::move(secured).error());
        link_ = Link(std::move(secured).value());
    } else {
        link_ = Link(std::move(connected).value());
    }
    phase_ = Phase::AwaitingConnAck;
    encode_connect(outbox_, options_);
    return Step::keep_going();
}

// In order; a QoS 1 or 2 message waits while the window is full, and everything behind it with it.
Step MqttClient::Session::hand_over_requests() {
    const Clock::time_point now = Clock::now();
    std::size_t handed = 0;
    for (const Request& request : requests_) {
        const bool acknowledged = request.subscribe || request.qos > 0;
        if (!request.subscribe && acknowledged && awaited_.publishes_in_flight() >= IN_FLIGHT_WINDOW) break;
        if (!request.subscribe && request.qos == 2 && awaited_.qos2_in_flight() >= QOS2_IN_FLIGHT_WINDOW) break;
        const std::uint64_t size = request.subscribe
                                       ? subscribe_packet_size(request.topic.size())
                                       : publish_packet_size(request.topic.size(), request.payload.size(), request.qos);
        if (size > options_.max_packet_size) return fail(send_oversize_text(size, options_.max_packet_size));
        const std::uint16_t id = acknowledged ? awaited_.next_id() : 0;
        if (request.subscribe) {
            encode_subscribe(outbox_, request.topic, id, request.qos);
            awaited_.await_suback(id, now + options_.suback_timeout);
        } else {
            encode_publish(outbox_, request.topic, request.payload, id, request.qos, request.retain);
            if (request.qos == 0) ++unwritten_qos0_;
            if (request.qos == 1) awaited_.await_puback(id, now + options_.ack_timeout);
            if (request.qos == 2) awaited_.await_pubrec(id, now + options_.ack_timeout);
        }
        ++handed;
    }
    requests_.erase(requests_.begin(), requests_.begin() + static_cast<std::ptrdiff_t>(handed));
    return Step::keep_going();
}

// The next whole packet in the inbox, nothing while only part of one has arrived, or the error text.
Result<std::optional<Packet>, std::string> MqttClient::Session::next_packet() {
    const std::string_view bytes(inbox_.get() + inbox_begin_, inbox_end_ - inbox_begin_);
    const auto header = read_frame_header(bytes);
    if (!header) return unexpected(codec_error_text(header.error()));
    if (!*header) return std::optional<Packet>{};
    const std::uint64_t size = (*header)->size();
    // Refused from its header: the rest is never read, and a QoS 1 message is never acknowledged.
    if (size > options_.max_packet_size) return unexpected(receive_oversize_text(size, options_.max_packet_size));
    if (bytes.size() < size) return std::optional<Packet>{};
    auto packet = decode_packet(bytes.substr(0, size), **header);
    if (!packet) return unexpected(codec_error_text(packet.error()));
    inbox_begin_ += size;
    return std::optional<Packet>{*packet};
}

bool MqttClient::Session::has_whole_packet() const {
    const std::string_view bytes(inbox_.get() + inbox_begin_, inbox_end_ - inbox_begin_);
    const auto header = read_frame_header(bytes);
    return header && *header && (*header)->size() <= bytes.size();
}

Step MqttClient::Session::handle_connack(const Packet& packet) {
    if (packet.type != PacketType::ConnAck) return fail(expected_connack_text(describe(packet)));
    if (packet.return_code != 0) return fail(refused_text(packet.return_code));
    phase_ = Phase::Connected;
    ping_due_ = Clock::now() + std::chrono::seconds(options_.keep_alive_s);
    return MqttEvent{Connected{}};
}

Step MqttClient::Session::handle(const Packet& packet) {
    if (phase_ == Phase::AwaitingConnAck) return handle_connack(packet);
    switch (packet.type) {
        case PacketType::PubAck:
            if (awaited_.take_puback(packet.packet_id)) return MqttEvent{PublishAcked{packet.packet_id}};
            // How a broker that does not do QoS 2 answers it: the message went no further than QoS 1.
            if (awaited_.awaits_pubrec(packet.packet_id)) return fail(qos2_downgraded_text(packet.packet_id));
            return fail(unsolicited_ack_text(packet.packet_id));
        case PacketType::SubAck:
            if (!awaited_.take_suback(packet.packet_id)) return fail(unsolicited_ack_text(packet.packet_id));
            if (packet.return_code == SUBACK_REFUSED) return MqttEvent{SubscriptionRefused{packet.packet_id}};
            return MqttEvent{Subscribed{packet.packet_id}};
        case PacketType::Publish:
            if (packet.qos == 1) hold_ack(PacketType::PubAck, packet.packet_id);
            if (packet.qos == 2) {
                hold_ack(PacketType::PubRec, packet.packet_id);
                if (!awaited_.first_delivery(packet.packet_id)) return Step::keep_going();
            }
            return MqttEvent{Message{packet.topic, packet.payload, packet.qos, (packet.flags & 0x01) != 0}};
        case PacketType::PubRel:
            awaited_.released(packet.packet_id);
            hold_ack(PacketType::PubComp, packet.packet_id);
            return Step::keep_going();
        case PacketType::PingResp: ping_awaited_ = false; return Step::keep_going();
        case PacketType::PubRec:
            if (!awaited_.take_pubrec(packet.packet_id)) return fail(unsolicited_ack_text(packet.packet_id));
            encode_ack(outbox_, PacketType::PubRel, packet.packet_id);
            awaited_.await_pubcomp(packet.packet_id, Clock::now() + options_.ack_timeout);
            return Step::keep_going();
        case PacketType::PubComp:
            if (!awaited_.take_pubcomp(packet.packet_id)) return fail(unsolicited_ack_text(packet.packet_id));
            return MqttEvent{PublishAcked{packet.packet_id}};
        case PacketType::UnsubAck:
            // We never unsubscribe.
            return fail(unsolicited_ack_text(packet.packet_id));
        default: return fail(wrong_packet_text());
    }
}

void MqttClient::Session::hold_ack(PacketType type, std::uint16_t id) {
    // Held only behind other held ones or an empty outbox; behind anything else they go out with it.
    if (held_acks_ == 0) acks_due_ = Clock::now() + ACK_HOLD;
    encode_ack(outbox_, type, id);
    ++held_acks_;
    held_ack_bytes_ += ACK_SIZE;
}

// A batch that filled up: after enough of them in a row the batch grows.
void MqttClient::Session::release_acks_by_count() {
    window_seen_ = std::max(window_seen_, std::min(held_acks_, MAX_ACK_BATCH));
    if (++full_batches_ >= ack_run_) {
        ack_batch_ = std::min(ack_batch_ * 2, MAX_ACK_BATCH);
        full_batches_ = 0;
    }
    held_acks_ = 0;
    held_ack_bytes_ = 0;
}

// The hold time ended a batch: the broker may have stopped for want of acknowledgements.
void MqttClient::Session::release_acks_by_time() {
    if (ack_batch_ > window_seen_) {
        ack_batch_ = std::max<std::size_t>(ack_batch_ / 2, 1);
        ack_run_ = std::min(ack_run_ * 2, MAX_ACK_RUN);
        full_batches_ = 0;
    }
    held_acks_ = 0;
    held_ack_bytes_ = 0;
}

// Writes what is due, then waits for the socket or the next timer and reads what came. A pull that
// may not wait reads only what is known to be there and gives TimedOut in place of waiting.
Step MqttClient::Session::transfer() {
    if (held_acks_ > 0 && held_acks_ >= ack_batch_) release_acks_by_count();
    if (!outbox_.empty() && outbox_due()) {
        // Written together with anything else, held acknowledgements are held no longer.
        held_acks_ = 0;
        held_ack_bytes_ = 0;
        if (Step failed = write_out(); failed.has_event()) return failed;
    }
    const bool reading = outbox_.size() <= OUTBOX_HIGH_WATER;
    if (reading && link_.has_buffered_input()) return read_in();
    if (no_wait_) {
        if (reading && more_input_likely_) return read_in();
        return MqttEvent{TimedOut{}};
    }
    short wanted = reading ? POLLIN : 0;
    if (!outbox_.empty() && outbox_due()) wanted |= POLLOUT;
    if (phase_ == Phase::AwaitingConnAck || awaited_.publishes_in_flight() > 0) {
        // Acknowledge what arrives at once while an answer is awaited: a TLS 1.3 broker sends its session
        // tickets first, and one that delays small writes holds its answer until they are acknowledged.
        const int on = 1;
        ::setsockopt(link_.fd(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    const short extra = link_.extra_wait();
    pollfd target{link_.fd(), static_cast<short>(wanted | extra), 0};
    const int ready = ::poll(&target, 1, poll_timeout());
    if (ready < 0 && errno != EINTR) return fail(io_error_text(errno, link_phase()));
    if (ready > 0 && reading && (target.revents & (POLLIN | POLLHUP | POLLERR | extra))) {
        if (Step failed = read_in(); failed.has_event()) return failed;
    }
    return check_timers();
}

Step MqttClient::Session::write_out() {
    const auto written = link_.send(outbox_, link_phase());
    if (!written) return fail(written.error());
    outbox_.erase(0, *written);
    if (!outbox_.empty()) {
        if (!flush_deadline_) flush_deadline_ = Clock::now() + options_.connect_timeout;
        return Step::keep_going();
    }
    flush_deadline_.reset();
    // Keep-alive counts from the last packet sent.
    if (phase_ == Phase::Connected && !ping_awaited_) {
        ping_due_ = Clock::now() + std::chrono::seconds(options_.keep_alive_s);
    }
    if (unwritten_qos0_ > 0) return MqttEvent{PublishWritten{std::exchange(unwritten_qos0_, 0)}};
    return Step::keep_going();
}

Step MqttClient::Session::read_in() {
    // Only part of one packet can be left over: move it to the front to make room.
    if (inbox_begin_ > 0) {
        std::memmove(inbox_.get(), inbox_.get() + inbox_begin_, inbox_end_ - inbox_begin_);
        inbox_end_ -= inbox_begin_;
        inbox_begin_ = 0;
    }
    const auto got = link_.receive(inbox_.get() + inbox_end_, RECEIVE_BUFFER_SIZE - inbox_end_, link_phase());
    if (!got) return fail(got.error());
    more_input_likely_ = *got > 0 && inbox_end_ + *got == RECEIVE_BUFFER_SIZE;
    inbox_end_ += *got;
    return Step::keep_going();
}

Step MqttClient::Session::check_timers() {
    const Clock::time_point now = Clock::now();
    if (phase_ == Phase::AwaitingConnAck) {
        if (now >= connect_deadline_) return fail(std::string(NETWORK_TIMEOUT_TEXT));
        return Step::keep_going();
    }
    if (flush_deadline_ && now >= *flush_deadline_) return fail(std::string(FLUSH_TIMEOUT_TEXT));
    if (const auto late = awaited_.overdue(now)) {
        // As for the ping below: the acknowledgement may have been read without being handled yet.
        if (has_whole_packet()) return Step::keep_going();
        const auto waited = late->awaited == PacketType::SubAck ? options_.suback_timeout : options_.ack_timeout;
        return fail(unanswered_ack_text(late->awaited, late->id, waited));
    }
    if (held_acks_ > 0 && now >= acks_due_) release_acks_by_time();
    if (now >= ping_due_) {
        // A pull that ended at its deadline may have read the PINGRESP without handling it yet.
        if (ping_awaited_ && has_whole_packet()) return Step::keep_going();
        if (ping_awaited_) return fail(unanswered_ping_text());
        encode_bare(outbox_, PacketType::PingReq);
        ping_awaited_ = true;
        ping_due_ = now + std::chrono::seconds(options_.keep_alive_s);
    }
    return Step::keep_going();
}

int MqttClient::Session::poll_timeout() const {
    Clock::time_point next = connect_deadline_;
    if (phase_ != Phase::AwaitingConnAck) {
        next = flush_deadline_ ? std::min(*flush_deadline_, ping_due_) : ping_due_;
        if (const auto due = awaited_.next_due()) next = std::min(next, *due);
    }
    if (held_acks_ > 0) next = std::min(next, acks_due_);
    if (pull_deadline_) next = std::min(next, *pull_deadline_);
    return poll_timeout_ms(next);
}

MqttClient::MqttClient(std::unique_ptr<Session> session) : session_(std::move(session)) {}
MqttClient::MqttClient(MqttClient&&) noexcept = default;
MqttClient& MqttClient::operator=(MqttClient&&) noexcept = default;
MqttClient::~MqttClient() = default;

Result<MqttClient, MqttClientError> MqttClient::create(const MqttOptions& options, std::size_t queue_capacity) {
    // The password is binary data and may hold any byte; the other two are UTF-8 strings.
    if (!fits_string_field(options.client_id) || !fits_string_field(options.username) ||
        options.password.size() > MAX_FIELD_SIZE) {
        return unexpected(MqttClientError::connection(codec_error_text("string too long or holding U+0000")));
    }
    // A packet the buffer cannot hold whole could never be decoded.
    if (options.max_packet_size > RECEIVE_BUFFER_SIZE) {
        return unexpected(MqttClientError::connection(codec_error_text(
            "maximum packet size " + std::to_string(options.max_packet_size) + " is larger than the receive buffer")));
    }
    return MqttClient(std::make_unique<Session>(options, queue_capacity));
}

bool MqttClient::can_publish_to(std::string_view topic) { return !has_wildcard(topic) && is_topic_text(topic); }

Result<void, MqttClientError> MqttClient::queue_publish(std::string_view topic, std::string_view payload,
                                                        std::uint8_t qos, bool retain) {
    if (qos > 2 || !can_publish_to(topic)) {
        return unexpected(MqttClientError::request_refused());
    }
    return session_->queue({false, std::string(topic), std::string(payload), qos, retain});
}

Result<void, MqttClientError> MqttClient::queue_subscribe(std::string_view filter, std::uint8_t qos) {
    if (qos > 2 || !is_valid_filter(filter) || !is_topic_text(filter)) {
        return unexpected(MqttClientError::request_refused());
    }
    return session_->queue({true, std::string(filter), {}, qos, false});
}

bool MqttClient::has_room() const { return session_->has_room(); }

std::size_t MqttClient::unreleased_messages() const { return session_->unreleased(); }

MqttEvent MqttClient::next_event(std::optional<Clock::time_point> deadline) { return session_->next_event(deadline); }

MqttEvent MqttClient::next_ready_event() { return session_->next_ready_event(); }

bool MqttClient::await_releases(Clock::time_point deadline) { return session_->await_releases(deadline); }

void MqttClient::request_disconnect() { session_->disconnect(); }

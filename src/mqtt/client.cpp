#include "mqtt/client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "mqtt/connection_text.h"
#include "mqtt/packet.h"
#include "base/os_text.h"
#include "base/tcp_connect.h"

namespace {

using Clock = std::chrono::steady_clock;

static_assert(SANDBOX_MAX_PACKET_SIZE <= RECEIVE_BUFFER_SIZE);
// A packet with a field beyond its 16-bit limit is then always over the largest allowed size, so the
// size check refuses it before the encoder could cut its length.
static_assert(RECEIVE_BUFFER_SIZE <= MAX_FIELD_SIZE + 1);
// Past this much unwritten output we stop reading: a peer that does not take our acknowledgements
// must not make us buffer without end.
constexpr std::size_t OUTBOX_HIGH_WATER = 64 * 1024;

struct Request {
    bool subscribe;
    std::string topic;
    std::string payload;
};

// Text fields of the CONNECT: UTF-8 strings may not hold U+0000; all need a 16-bit length.
bool fits_string_field(std::string_view text) {
    return text.size() <= MAX_FIELD_SIZE && text.find('\0') == std::string_view::npos;
}

// Of any length: one beyond the 16-bit field limit is refused as an oversized packet when it is sent.
bool is_topic_text(std::string_view topic) {
    return !topic.empty() && topic.find('\0') == std::string_view::npos && is_valid_utf8(topic);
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

// Removes `id` from `awaited`; false if it was not there.
bool take_awaited(std::vector<std::uint16_t>& awaited, std::uint16_t id) {
    const auto found = std::find(awaited.begin(), awaited.end(), id);
    if (found == awaited.end()) return false;
    awaited.erase(found);
    return true;
}

}  // namespace

bool is_valid_filter(std::string_view filter) {
    if (filter.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(filter.find('/', start), filter.size());
        const std::string_view level = filter.substr(start, end - start);
        if (level.find_first_of("+#") != std::string_view::npos && level != "+" && level != "#") return false;
        if (level == "#" && end != filter.size()) return false;
        if (end == filter.size()) return true;
        start = end + 1;
    }
}

// One connection's whole state. Every failure ends it: the socket closes and the stream ends.
struct MqttClient::Session {
    enum class Phase { Idle, AwaitingConnAck, Connected, Ended };

    MqttOptions options;
    std::size_t queue_capacity;
    Phase phase = Phase::Idle;
    bool disconnect_requested = false;
    UniqueFd socket;
    Clock::time_point connect_deadline;
    std::vector<Request> requests;

    // Received bytes; [inbox_begin, inbox_end) are not decoded yet.
    std::unique_ptr<char[]> inbox = std::make_unique_for_overwrite<char[]>(RECEIVE_BUFFER_SIZE);
    std::size_t inbox_begin = 0;
    std::size_t inbox_end = 0;
    // Encoded packets not written yet.
    std::string outbox;
    std::optional<Clock::time_point> flush_deadline;

    std::uint16_t last_packet_id = 0;
    std::vector<std::uint16_t> awaited_pubacks;
    std::vector<std::uint16_t> awaited_subacks;
    Clock::time_point ping_due;
    bool ping_awaited = false;
    std::string error;  // the text the ConnectionError event points at

    Session(const MqttOptions& given, std::size_t capacity) : options(given), queue_capacity(capacity) {}

    void disconnect() {
        if (disconnect_requested) return;
        disconnect_requested = true;
        if (phase != Phase::Connected) return;
        // Best effort: what the socket takes at once, without waiting.
        encode_bare(outbox, PacketType::Disconnect);
        (void)::send(socket.get(), outbox.data(), outbox.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        outbox.clear();
    }

    // The queue takes requests while it has room and no disconnect was asked for.
    bool can_queue() const { return requests.size() < queue_capacity && !disconnect_requested; }

    LinkPhase link_phase() const {
        return phase == Phase::Connected ? LinkPhase::AfterConnAck : LinkPhase::BeforeConnAck;
    }

    MqttEvent fail(std::string text) {
        phase = Phase::Ended;
        socket.reset();
        error = std::move(text);
        return {MqttEventKind::ConnectionError, error};
    }

    std::optional<MqttEvent> step();
    std::optional<MqttEvent> start();
    std::optional<MqttEvent> hand_over_requests();
    std::optional<MqttEvent> handle(const Packet& packet);
    std::optional<MqttEvent> handle_connack(const Packet& packet);
    std::optional<MqttEvent> transfer();
    std::optional<MqttEvent> write_out();
    std::optional<MqttEvent> read_in();
    std::optional<MqttEvent> check_timers();
    Result<std::optional<Packet>, std::string> next_packet();
    std::uint16_t next_packet_id();
    int poll_timeout() const;
};

std::optional<MqttEvent> MqttClient::Session::step() {
    if (phase == Phase::Idle) return start();
    if (phase == Phase::Connected && !requests.empty()) {
        if (auto failed = hand_over_requests()) return failed;
    }
    auto packet = next_packet();
    if (!packet) return fail(std::move(packet).error());
    if (*packet) return handle(**packet);
    return transfer();
}

std::optional<MqttEvent> MqttClient::Session::start() {
    const auto addresses = resolve_tcp(options.host, std::to_string(options.port));
    if (!addresses) return fail(lookup_error_text(addresses.error()));
    // The connection timeout counts from here: a slow lookup does not shorten it.
    connect_deadline = Clock::now() + options.connect_timeout;
    auto connected = open_connection(*addresses, connect_deadline);
    if (!connected) return fail(std::move(connected).error());
    socket = std::move(connected).value();
    phase = Phase::AwaitingConnAck;
    encode_connect(outbox, options);
    return std::nullopt;
}

std::optional<MqttEvent> MqttClient::Session::hand_over_requests() {
    for (const Request& request : requests) {
        const std::uint64_t size = request.subscribe ? subscribe_packet_size(request.topic.size())
                                                     : publish_packet_size(request.topic.size(), request.payload.size());
        if (size > options.max_packet_size) return fail(send_oversize_text(size, options.max_packet_size));
        const std::uint16_t id = next_packet_id();
        if (request.subscribe) {
            encode_subscribe(outbox, request.topic, id);
            awaited_subacks.push_back(id);
        } else {
            encode_publish(outbox, request.topic, request.payload, id);
            awaited_pubacks.push_back(id);
        }
    }
    requests.clear();
    return std::nullopt;
}

Result<std::optional<Packet>, std::string> MqttClient::Session::next_packet() {
    const std::string_view bytes(inbox.get() + inbox_begin, inbox_end - inbox_begin);
    const auto header = read_frame_header(bytes);
    if (!header) return unexpected(codec_error_text(header.error()));
    if (!*header) return std::optional<Packet>{};
    const std::uint64_t size = (*header)->size();
    // Refused from its header: the rest is never read, and a QoS 1 message is never acknowledged.
    if (size > options.max_packet_size) return unexpected(receive_oversize_text(size, options.max_packet_size));
    if (bytes.size() < size) return std::optional<Packet>{};
    auto packet = decode_packet(bytes.substr(0, size), **header);
    if (!packet) return unexpected(codec_error_text(packet.error()));
    inbox_begin += size;
    return std::optional<Packet>{*packet};
}

std::optional<MqttEvent> MqttClient::Session::handle_connack(const Packet& packet) {
    if (packet.type != PacketType::ConnAck) return fail(expected_connack_text(describe(packet)));
    if (packet.return_code != 0) return fail(refused_text(packet.return_code));
    phase = Phase::Connected;
    ping_due = Clock::now() + std::chrono::seconds(options.keep_alive_s);
    return MqttEvent{MqttEventKind::ConnAck, {}};
}

std::optional<MqttEvent> MqttClient::Session::handle(const Packet& packet) {
    if (phase == Phase::AwaitingConnAck) return handle_connack(packet);
    switch (packet.type) {
        case PacketType::PubAck:
            if (!take_awaited(awaited_pubacks, packet.packet_id)) return fail(unsolicited_ack_text(packet.packet_id));
            return MqttEvent{MqttEventKind::PubAck, {}};
        case PacketType::SubAck:
            if (!take_awaited(awaited_subacks, packet.packet_id)) return fail(unsolicited_ack_text(packet.packet_id));
            if (packet.return_code == SUBACK_REFUSED) return MqttEvent{MqttEventKind::SubscriptionRefused, {}};
            return MqttEvent{MqttEventKind::SubAck, {}};
        case PacketType::Publish:
            if (packet.qos == 1) encode_ack(outbox, PacketType::PubAck, packet.packet_id);
            if (packet.qos == 2) encode_ack(outbox, PacketType::PubRec, packet.packet_id);
            return MqttEvent{MqttEventKind::Publish, packet.payload};
        case PacketType::PubRel:
            encode_ack(outbox, PacketType::PubComp, packet.packet_id);
            return std::nullopt;
        case PacketType::PingResp:
            ping_awaited = false;
            return std::nullopt;
        case PacketType::PubRec:
        case PacketType::PubComp:
        case PacketType::UnsubAck:
            // We never publish with QoS 2 nor unsubscribe.
            return fail(unsolicited_ack_text(packet.packet_id));
        default:
            return fail(wrong_packet_text());
    }
}

// Writes what is pending, then waits for the socket or the next timer and reads what came.
std::optional<MqttEvent> MqttClient::Session::transfer() {
    if (!outbox.empty()) {
        if (auto failed = write_out()) return failed;
    }
    const bool reading = outbox.size() <= OUTBOX_HIGH_WATER;
    short wanted = reading ? POLLIN : 0;
    if (!outbox.empty()) wanted |= POLLOUT;
    pollfd target{socket.get(), wanted, 0};
    const int ready = ::poll(&target, 1, poll_timeout());
    if (ready < 0 && errno != EINTR) return fail(io_error_text(errno, link_phase()));
    if (ready > 0 && reading && (target.revents & (POLLIN | POLLHUP | POLLERR))) {
        if (auto failed = read_in()) return failed;
    }
    return check_timers();
}

std::optional<MqttEvent> MqttClient::Session::write_out() {
    const ssize_t written = ::send(socket.get(), outbox.data(), outbox.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail(io_error_text(errno, link_phase()));
    }
    if (written > 0) outbox.erase(0, static_cast<std::size_t>(written));
    if (!outbox.empty()) {
        if (!flush_deadline) flush_deadline = Clock::now() + options.connect_timeout;
        return std::nullopt;
    }
    flush_deadline.reset();
    // Keep-alive counts from the last packet sent.
    if (phase == Phase::Connected && !ping_awaited) ping_due = Clock::now() + std::chrono::seconds(options.keep_alive_s);
    return std::nullopt;
}

std::optional<MqttEvent> MqttClient::Session::read_in() {
    // Only part of one packet can be left over: move it to the front to make room.
    if (inbox_begin > 0) {
        std::memmove(inbox.get(), inbox.get() + inbox_begin, inbox_end - inbox_begin);
        inbox_end -= inbox_begin;
        inbox_begin = 0;
    }
    const ssize_t got = ::read(socket.get(), inbox.get() + inbox_end, RECEIVE_BUFFER_SIZE - inbox_end);
    if (got == 0) return fail(closed_text(link_phase()));
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
        return fail(io_error_text(errno, link_phase()));
    }
    inbox_end += static_cast<std::size_t>(got);
    return std::nullopt;
}

std::optional<MqttEvent> MqttClient::Session::check_timers() {
    const Clock::time_point now = Clock::now();
    if (phase == Phase::AwaitingConnAck) {
        if (now >= connect_deadline) return fail(std::string(NETWORK_TIMEOUT_TEXT));
        return std::nullopt;
    }
    if (flush_deadline && now >= *flush_deadline) return fail(std::string(FLUSH_TIMEOUT_TEXT));
    if (now >= ping_due) {
        if (ping_awaited) return fail(unanswered_ping_text());
        encode_bare(outbox, PacketType::PingReq);
        ping_awaited = true;
        ping_due = now + std::chrono::seconds(options.keep_alive_s);
    }
    return std::nullopt;
}

int MqttClient::Session::poll_timeout() const {
    if (phase == Phase::AwaitingConnAck) return poll_timeout_ms(connect_deadline);
    const Clock::time_point next = flush_deadline ? std::min(*flush_deadline, ping_due) : ping_due;
    return poll_timeout_ms(next);
}

std::uint16_t MqttClient::Session::next_packet_id() {
    // 1 to 65535: an id of 0 is not allowed.
    last_packet_id = static_cast<std::uint16_t>(last_packet_id % 65535 + 1);
    return last_packet_id;
}

MqttClient::MqttClient(std::unique_ptr<Session> session) : session_(std::move(session)) {}
MqttClient::MqttClient(MqttClient&&) noexcept = default;
MqttClient& MqttClient::operator=(MqttClient&&) noexcept = default;
MqttClient::~MqttClient() = default;

Result<MqttClient, MqttError> MqttClient::create(const MqttOptions& options, std::size_t queue_capacity) {
    // The password is binary data and may hold any byte; the other two are UTF-8 strings.
    if (!fits_string_field(options.client_id) || !fits_string_field(options.username) ||
        options.password.size() > MAX_FIELD_SIZE) {
        return unexpected(MqttError::connection(codec_error_text("string too long or holding U+0000")));
    }
    // A packet the buffer cannot hold whole could never be decoded.
    if (options.max_packet_size > RECEIVE_BUFFER_SIZE) {
        return unexpected(MqttError::connection(codec_error_text(
            "maximum packet size " + std::to_string(options.max_packet_size) + " is larger than the receive buffer")));
    }
    return MqttClient(std::make_unique<Session>(options, queue_capacity));
}

Result<void, MqttError> MqttClient::queue_publish(std::string_view topic, std::string_view payload) {
    Session& session = *session_;
    if (!session.can_queue() || topic.find_first_of("+#") != std::string_view::npos || !is_topic_text(topic)) {
        return unexpected(MqttError::client());
    }
    session.requests.push_back({false, std::string(topic), std::string(payload)});
    return {};
}

Result<void, MqttError> MqttClient::queue_subscribe(std::string_view filter) {
    Session& session = *session_;
    if (!session.can_queue() || !is_valid_filter(filter) || !is_topic_text(filter)) {
        return unexpected(MqttError::client());
    }
    session.requests.push_back({true, std::string(filter), {}});
    return {};
}

MqttEvent MqttClient::next_event() {
    Session& session = *session_;
    for (;;) {
        if (session.phase == Session::Phase::Ended || session.disconnect_requested) return {MqttEventKind::End, {}};
        if (auto event = session.step()) return *event;
    }
}

void MqttClient::request_disconnect() { session_->disconnect(); }

#include "mqtt/client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mosquitto.h>
#include <string>
#include <vector>

#include "mqtt/connection_text.h"
#include "os_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int QOS_AT_LEAST_ONCE = 1;
constexpr int CONNECTED_LOOP_TIMEOUT_MS = 1000;
constexpr std::size_t MAX_MQTT_STRING = 65535;

// The library's global state, held for as long as a handle lives.
struct LibraryUse {
    LibraryUse() { mosquitto_lib_init(); }
    ~LibraryUse() { mosquitto_lib_cleanup(); }
    LibraryUse(const LibraryUse&) = delete;
    LibraryUse& operator=(const LibraryUse&) = delete;
};

struct HandleDeleter {
    void operator()(mosquitto* handle) const { mosquitto_destroy(handle); }
};

struct Request {
    bool subscribe;
    std::string topic;
    std::string payload;
};

struct Incoming {
    MqttEventKind kind;
    std::string data;
};

std::uint64_t remaining_length_bytes(std::uint64_t length) {
    if (length < 128) return 1;
    if (length < 16384) return 2;
    if (length < 2097152) return 3;
    return 4;
}

std::uint64_t packet_size(std::uint64_t remaining_length) {
    return 1 + remaining_length_bytes(remaining_length) + remaining_length;
}

// libmosquitto takes C strings and 16-bit lengths; refuse what it would cut short.
bool fits_mqtt_string(std::string_view text) {
    return text.size() <= MAX_MQTT_STRING && text.find('\0') == std::string_view::npos;
}

}  // namespace

std::uint64_t publish_packet_size(std::size_t topic_size, std::size_t payload_size, bool has_packet_id) {
    return packet_size(2 + std::uint64_t{topic_size} + (has_packet_id ? 2 : 0) + payload_size);
}

std::uint64_t subscribe_packet_size(std::size_t filter_size) {
    return packet_size(2 + 2 + std::uint64_t{filter_size} + 1);
}

// Everything one connection needs; the callbacks get it as their user pointer.
struct MqttClient::Session {
    enum class Phase { Idle, Connecting, Connected, Failed };

    LibraryUse library;  // declared first: set up before the handle, torn down after it
    std::unique_ptr<mosquitto, HandleDeleter> handle;
    std::string host;
    std::uint16_t port;
    std::uint16_t keep_alive_s;
    std::size_t max_packet_size;
    std::chrono::milliseconds connect_timeout;
    std::size_t queue_capacity;

    Phase phase = Phase::Idle;
    Clock::time_point deadline;
    bool disconnect_requested = false;
    std::vector<Request> requests;
    // Events of the last pump; their strings keep their capacity from one pump to the next.
    std::vector<Incoming> incoming;
    std::size_t used = 0;
    std::size_t next = 0;

    Session(const MqttOptions& options, std::size_t capacity)
        : host(options.host),
          port(options.port),
          keep_alive_s(options.keep_alive_s),
          max_packet_size(options.max_packet_size),
          connect_timeout(options.connect_timeout),
          queue_capacity(capacity) {}

    ~Session() {
        if (handle && disconnect_requested && phase == Phase::Connected) mosquitto_disconnect(handle.get());
    }

    void push(MqttEventKind kind, std::string_view data = {}) {
        if (used == incoming.size()) incoming.emplace_back();
        Incoming& slot = incoming[used++];
        slot.kind = kind;
        slot.data.assign(data);
    }

    // Later callbacks of the same pump are ignored: the connection is done.
    void fail(std::string text) {
        if (phase == Phase::Failed) return;
        phase = Phase::Failed;
        push(MqttEventKind::ConnectionError, text);
    }

    LinkPhase link_phase() const {
        return phase == Phase::Connected ? LinkPhase::AfterConnAck : LinkPhase::BeforeConnAck;
    }

    // libmosquitto's callbacks; `user` is the session.
    static void on_connect(mosquitto*, void* user, int return_code);
    static void on_disconnect(mosquitto*, void* user, int rc);
    static void on_publish(mosquitto*, void* user, int);
    static void on_subscribe(mosquitto*, void* user, int, int, const int*);
    static void on_message(mosquitto*, void* user, const mosquitto_message* message);

    void pump();
    void start();
    void send_requests();
    int loop_timeout_ms() const;
};

void MqttClient::Session::on_connect(mosquitto*, void* user, int return_code) {
    auto& session = *static_cast<Session*>(user);
    if (session.phase != Phase::Connecting) return;
    if (return_code != 0) return session.fail(refused_text(return_code));
    session.phase = Phase::Connected;
    session.push(MqttEventKind::ConnAck);
}

void MqttClient::Session::on_disconnect(mosquitto*, void* user, int rc) {
    const int os_errno = errno;  // before anything here can change it
    auto& session = *static_cast<Session*>(user);
    session.fail(link_error_text(rc, os_errno, session.link_phase()));
}

void MqttClient::Session::on_publish(mosquitto*, void* user, int) {
    auto& session = *static_cast<Session*>(user);
    if (session.phase == Phase::Connected) session.push(MqttEventKind::PubAck);
}

void MqttClient::Session::on_subscribe(mosquitto*, void* user, int, int, const int*) {
    auto& session = *static_cast<Session*>(user);
    if (session.phase == Phase::Connected) session.push(MqttEventKind::SubAck);
}

void MqttClient::Session::on_message(mosquitto*, void* user, const mosquitto_message* message) {
    auto& session = *static_cast<Session*>(user);
    if (session.phase != Phase::Connected) return;
    const std::size_t topic_size = message->topic ? std::char_traits<char>::length(message->topic) : 0;
    const auto payload_size = static_cast<std::size_t>(std::max(message->payloadlen, 0));
    // libmosquitto reads packets of any size; the limit is enforced here, once the packet is in.
    const std::uint64_t size = publish_packet_size(topic_size, payload_size, message->qos > 0);
    if (size > session.max_packet_size) return session.fail(receive_oversize_text(size, session.max_packet_size));
    session.push(MqttEventKind::Publish, {static_cast<const char*>(message->payload), payload_size});
}

void MqttClient::Session::start() {
    phase = Phase::Connecting;
    deadline = Clock::now() + connect_timeout;
    errno = 0;
    const int rc = mosquitto_connect_async(handle.get(), host.c_str(), port, keep_alive_s);
    const int os_errno = errno;
    if (rc == MOSQ_ERR_EAI) return fail(lookup_error_text(os_errno));
    if (rc != MOSQ_ERR_SUCCESS) fail(link_error_text(rc, os_errno, LinkPhase::BeforeConnAck));
}

void MqttClient::Session::send_requests() {
    for (const Request& request : requests) {
        const std::uint64_t size = request.subscribe ? subscribe_packet_size(request.topic.size())
                                                     : publish_packet_size(request.topic.size(), request.payload.size(), true);
        if (size > max_packet_size) return fail(send_oversize_text(size, max_packet_size));
        errno = 0;
        const int rc = request.subscribe
                           ? mosquitto_subscribe(handle.get(), nullptr, request.topic.c_str(), QOS_AT_LEAST_ONCE)
                           : mosquitto_publish(handle.get(), nullptr, request.topic.c_str(),
                                               static_cast<int>(request.payload.size()), request.payload.data(),
                                               QOS_AT_LEAST_ONCE, false);
        if (rc != MOSQ_ERR_SUCCESS) return fail(link_error_text(rc, errno, LinkPhase::AfterConnAck));
    }
    requests.clear();
}

int MqttClient::Session::loop_timeout_ms() const {
    if (phase == Phase::Connected) return CONNECTED_LOOP_TIMEOUT_MS;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, CONNECTED_LOOP_TIMEOUT_MS));
}

void MqttClient::Session::pump() {
    if (phase == Phase::Idle) return start();
    if (phase == Phase::Connected && !requests.empty()) {
        send_requests();
        if (phase == Phase::Failed) return;
    }
    errno = 0;
    const int rc = mosquitto_loop(handle.get(), loop_timeout_ms(), 1);
    const int os_errno = errno;
    if (phase == Phase::Failed) return;
    if (rc != MOSQ_ERR_SUCCESS) return fail(link_error_text(rc, os_errno, link_phase()));
    if (phase == Phase::Connecting && Clock::now() >= deadline) fail(std::string(NETWORK_TIMEOUT_TEXT));
}

MqttClient::MqttClient(std::unique_ptr<Session> session) : session_(std::move(session)) {}
MqttClient::MqttClient(MqttClient&&) noexcept = default;
MqttClient& MqttClient::operator=(MqttClient&&) noexcept = default;
MqttClient::~MqttClient() = default;

Result<MqttClient, MqttError> MqttClient::create(const MqttOptions& options, std::size_t queue_capacity) {
    for (const std::string* text : {&options.client_id, &options.username, &options.password}) {
        if (!fits_mqtt_string(*text)) {
            return unexpected(MqttError::connection(codec_error_text("string too long or holding U+0000")));
        }
    }
    auto session = std::make_unique<Session>(options, queue_capacity);
    errno = 0;
    session->handle.reset(mosquitto_new(options.client_id.c_str(), options.clean_session, session.get()));
    if (!session->handle) return unexpected(MqttError::connection("I/O: " + os_error_text(errno)));
    mosquitto* handle = session->handle.get();
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    const int rc = mosquitto_username_pw_set(handle, options.username.c_str(), options.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        return unexpected(MqttError::connection(link_error_text(rc, errno, LinkPhase::BeforeConnAck)));
    }
    mosquitto_connect_callback_set(handle, Session::on_connect);
    mosquitto_disconnect_callback_set(handle, Session::on_disconnect);
    mosquitto_publish_callback_set(handle, Session::on_publish);
    mosquitto_subscribe_callback_set(handle, Session::on_subscribe);
    mosquitto_message_callback_set(handle, Session::on_message);
    return MqttClient(std::move(session));
}

Result<void, MqttError> MqttClient::queue_publish(std::string_view topic, std::string_view payload) {
    Session& session = *session_;
    if (session.requests.size() >= session.queue_capacity || session.disconnect_requested) {
        return unexpected(MqttError::client());
    }
    if (topic.find_first_of("+#") != std::string_view::npos || !fits_mqtt_string(topic) || !is_valid_utf8(topic)) {
        return unexpected(MqttError::client());
    }
    session.requests.push_back({false, std::string(topic), std::string(payload)});
    return {};
}

Result<void, MqttError> MqttClient::queue_subscribe(std::string_view filter) {
    Session& session = *session_;
    if (session.requests.size() >= session.queue_capacity || session.disconnect_requested) {
        return unexpected(MqttError::client());
    }
    const std::string owned(filter);
    if (!fits_mqtt_string(filter) || mosquitto_sub_topic_check(owned.c_str()) != MOSQ_ERR_SUCCESS ||
        !is_valid_utf8(filter)) {
        return unexpected(MqttError::client());
    }
    session.requests.push_back({true, owned, {}});
    return {};
}

MqttEvent MqttClient::next_event() {
    Session& session = *session_;
    while (session.next == session.used) {
        session.next = session.used = 0;
        if (session.phase == Session::Phase::Failed || session.disconnect_requested) return {MqttEventKind::End, {}};
        session.pump();
    }
    const Incoming& event = session.incoming[session.next++];
    return {event.kind, event.data};
}

void MqttClient::request_disconnect() { session_->disconnect_requested = true; }

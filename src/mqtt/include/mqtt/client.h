#pragma once
// An MQTT 3.1.1 and 5 client, driven on the caller's thread one event at a time. It speaks the protocol and
// knows nothing of who uses it: the caller gives the fields it sends and reads the events it pulls.
// Errors are values (mqtt/error.h); the wording of them is the caller's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "mqtt/error.h"
#include "mqtt/options.h"
#include "mqtt/properties.h"

namespace zarvo::mqtt {

inline constexpr std::size_t REQUEST_QUEUE_CAPACITY = 16;
// QoS 1 and 2 messages sent and not yet acknowledged at once; later ones wait in the queue.
inline constexpr std::size_t IN_FLIGHT_WINDOW = 64;
// Of those, QoS 2 ones: a 3.1.1 broker cannot say how many it takes, and mosquitto, with its default
// limit of 20, answers more with PUBREC yet never delivers them.
inline constexpr std::size_t QOS2_IN_FLIGHT_WINDOW = 16;
// Encoded output not yet taken by the link beyond which queued requests wait, and has_room() says no: a
// producer faster than the link is held back. The output stays below this plus one packet and the
// acknowledgements and pings due meanwhile.
inline constexpr std::size_t OUTBOX_LIMIT = 32 * 1024;

// The events a pull can give. Views point into the client and stay valid until the next pull.
// The broker accepted the CONNECT; with clean session off, whether it kept a session for this client id.
struct Connected {
    bool session_present = false;
    // What the CONNACK said of the broker (MQTT 5; the defaults under 3.1.1), valid as long as the client.
    const BrokerProperties* broker = nullptr;
};
// A QoS 1 message's PUBACK, or a QoS 2 message's PUBCOMP: the exchange for it is complete.
struct PublishAcked {
    std::uint16_t packet_id;
    // Which publish of this client it completes, counting from 0 in the order they were queued: a caller
    // that sends them again on a new connection knows which are done.
    std::uint64_t sequence = 0;
};
// MQTT 5: the broker answered a QoS 1 or 2 publish with a reason code of 0x80 or above (PUBACK or PUBREC):
// it refused the message, and the exchange for it is over. The connection stays.
struct PublishRefused {
    std::uint16_t packet_id;
    std::uint64_t sequence = 0;  // as in PublishAcked
    std::uint8_t reason_code;
    std::string_view reason_string{};  // valid until the next pull, as a Message's views
};
// QoS 0 messages, `count` of them, are written to the link whole: all that is ever done for them.
struct PublishWritten {
    std::size_t count;
};
struct Subscribed {
    std::uint16_t packet_id;
};
// The broker refused a filter, as access control does; the connection stays up.
struct SubscriptionRefused {
    std::uint16_t packet_id;
    // MQTT 5: the SUBACK's reason code and reason string (valid until the next pull); 0x80 and empty
    // under 3.1.1.
    std::uint8_t reason_code = 0x80;
    std::string_view reason_string{};
};
// A message the broker delivered; a QoS 1 or 2 one is acknowledged without being asked, together with
// others: once a few are due, before the client waits longer than a few milliseconds, and before the
// DISCONNECT. With Client::acknowledge_when_done, only once the caller says it is done with it.
struct Message {
    std::string_view topic;
    std::string_view payload;
    std::uint8_t qos = 0;
    bool retain = false;
    // MQTT 5: what the message carries besides its payload, valid until the next pull; null under 3.1.1
    // and when it carries none.
    const MessageProperties* properties = nullptr;
};
// The connection ended on an error; the stream ends with it. At MQTT 5 a broker that sent what it must not
// (MalformedPacket, AuthUnsupported, an acknowledgement out of turn, a packet over our limit) is told why
// in a DISCONNECT before the connection closes; a DISCONNECT from the broker is BrokerDisconnected.
struct ConnectionLost {
    Error error;
};
// The stream ended: a disconnect was asked for, or it had ended before.
struct Ended {};
// A publish that a connection left unfinished, with all it takes to send it again on the next connection
// (Client::unfinished, Client::queue_resend).
struct Unfinished {
    std::string topic;
    std::string payload;
    std::uint8_t qos = 1;
    bool retain = false;
    std::uint64_t sequence = 0;      // as in PublishAcked
    std::uint16_t packet_id = 0;     // 0: it was never sent, or is QoS 0
    bool released = false;           // QoS 2: the PUBREC came and the PUBREL went out
    MessageProperties properties{};  // MQTT 5
};
// The deadline given to the pull passed first, or Options::stop_waiting stopped its wait; the connection
// stays as it was.
struct TimedOut {};

using Event = std::variant<Connected, PublishAcked, PublishRefused, PublishWritten, Subscribed, SubscriptionRefused,
                           Message, ConnectionLost, Ended, TimedOut>;

class Client {
public:
    // Nothing is sent before the first pull. Refuses (FieldInvalid, ConnectOversize, PacketLimitTooLarge)
    // options that could never connect, a CONNECT over the packet limit, or packets that could never be
    // read whole. The first pull opens the connection: TCP, with TLS and the WebSocket as the options say.
    static Result<Client, Error> create(const Options& options, std::size_t queue_capacity = REQUEST_QUEUE_CAPACITY);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Whether a publish to `topic` is taken: not for a wildcard or a text no topic name may be.
    static bool can_publish_to(std::string_view topic);
    // QoS 0, 1 or 2. A topic holding a wildcard or a QoS above 2 is refused here (RequestRefused), as is
    // a packet over the options' limit (SendOversize; a topic beyond the 16-bit field limit included): the
    // connection and what was queued before stay.
    // QoS 1 and 2 messages go out while fewer than IN_FLIGHT_WINDOW (QoS 2: QOS2_IN_FLIGHT_WINDOW) await
    // their acknowledgement; the others wait in the queue. An acknowledgement that does not come within
    // the options' ack_timeout ends the connection, as does a PUBACK for a QoS 2 message.
    // `dup` marks a message sent again after a lost connection (MQTT 3.1.1 §3.3.1.1; QoS 1 and 2 only).
    Result<void, Error> queue_publish(std::string_view topic, std::string_view payload, std::uint8_t qos = 1,
                                      bool retain = false, bool dup = false);
    // MQTT 5: with the message's properties; under 3.1.1 they are refused unless empty (RequestRefused), as
    // are strings that are not UTF-8, a response topic no topic name may be, and subscription ids (the
    // broker's to send). A topic alias is used in place of the topic where the broker allows one: a topic's
    // first publish on a connection sets it, the later ones carry only the alias.
    // At MQTT 5 the broker's CONNACK bounds what goes: its receive maximum narrows the in-flight windows,
    // its maximum packet size the packet limit (SendOversize), and a retained message or a QoS it said it
    // does not take is refused (FeatureUnavailable), as it is queued once connected. One queued before the
    // CONNACK that it cannot take ends the connection with that error, nothing of it sent. A PUBACK or
    // PUBREC of 0x80 and above gives PublishRefused.
    Result<void, Error> queue_publish(std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain,
                                      const MessageProperties& properties);
    // Sends again what an earlier connection left unfinished, as MQTT 3.1.1 §4.4 asks. Where this
    // connection resumes the session (Connected::session_present with clean session off), a message that
    // went out goes under its original packet id: the PUBLISH with DUP set, or for a released QoS 2
    // message only the PUBREL. Otherwise the broker kept nothing of it: a new PUBLISH under a new id, with
    // DUP set if it went out before. It completes as any publish. Queued before any new publish, so that
    // new packet ids go around the resent ones.
    Result<void, Error> queue_resend(Unfinished unfinished);
    // The requested QoS is 0, 1 or 2. A filter that breaks the wildcard rules is refused here, and an
    // oversized one (SendOversize). A SUBACK that does not come within the options' suback_timeout ends
    // the connection.
    Result<void, Error> queue_subscribe(std::string_view filter, std::uint8_t qos = 1);
    // MQTT 5: with the subscription's options; under 3.1.1 they are refused unless the defaults. A wildcard
    // or shared subscription the broker said it does not take is refused (FeatureUnavailable).
    Result<void, Error> queue_subscribe(std::string_view filter, std::uint8_t qos, const SubscribeOptions& options);
    // Whether the client takes one more request now: the queue has room, no disconnect was asked for and
    // the output not yet written is below OUTBOX_LIMIT.
    bool has_room() const;
    // Encoded bytes not yet taken by the link.
    std::size_t unwritten_bytes() const;
    // The first pull connects and waits for the CONNACK; the queued requests go out on the next. With a
    // deadline, a pull that has nothing to give by then gives TimedOut, as does one whose wait
    // Options::stop_waiting stops, whatever its deadline.
    Event next_event(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // An event from what has arrived, without waiting for the link: TimedOut where the next one would
    // need a wait, and before the first pull. A caller that keeps output for a batch of messages writes
    // it out then.
    Event next_ready_event();
    // When the client must next be pulled to do its own work on time: a ping falling due, an answer's
    // deadline, held acknowledgements; now when a packet has arrived that no pull has handled yet. Unset
    // when nothing is timed (before the first pull, after the end). A caller that waits on something else
    // waits no longer than this.
    std::optional<std::chrono::steady_clock::time_point> pull_by() const;
    // Pulls until no QoS 2 message received awaits its PUBREL (true), or until the options'
    // release_timeout, `until`, a wait that Options::stop_waiting stops or the end of the connection (false). Messages
    // that arrive meanwhile are not handed on: acknowledged, or declined as decline_messages() says.
    bool await_releases(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

    // Before the first pull: a message's PUBACK or PUBREC waits until messages_done() is called after it,
    // so a caller that writes messages out in batches acknowledges only what it has written. A message
    // given up before then is sent again by a broker that keeps the session.
    void acknowledge_when_done();
    // Before the first pull, for a caller that sends unfinished() again on a new connection: each QoS 0
    // message is kept until the link has taken it whole. Otherwise it is dropped once encoded.
    void keep_unwritten();
    // The messages pulled so far are taken care of: their acknowledgements go out, batched as ever.
    void messages_done();
    // With acknowledge_when_done: the last message pulled is not taken after all. Its acknowledgement is
    // dropped, and a QoS 2 one is not remembered as handed on.
    void decline_last_message();
    // With acknowledge_when_done: messages that arrive from now on are dropped unacknowledged, for the
    // broker to send again to a kept session; copies of those handed on before are still answered.
    void decline_messages();

    // The QoS 2 messages handed on whose PUBREL has not come, by packet id. A caller that connects again
    // with the session kept gives them to the next client (resume_unreleased): the broker may send a
    // message again whose PUBREC did not reach it, and that copy is only answered.
    std::vector<std::uint16_t> unreleased() const;
    // Before the first pull. Forgotten once the CONNACK says the broker kept no session.
    void resume_unreleased(std::vector<std::uint16_t> ids);
    // The publishes queued and not complete, in the order they were queued: QoS 1 and 2 ones not
    // acknowledged, QoS 0 ones not handed to the link yet and, with keep_unwritten(), those it has not
    // taken whole.
    std::vector<Unfinished> unfinished() const;
    // Ends the event stream and sends the DISCONNECT, if the link takes it at once. The connection
    // itself is closed when the client is released.
    void request_disconnect();
    // After request_disconnect(): reads and drops what the broker still sends until it closes the
    // connection, or `until`. A broker that was sending faster than the caller read then takes the
    // DISCONNECT before the connection closes here: a socket closed over unread input resets the
    // connection, and a broker that meets the reset first takes it for a lost one and publishes the will.
    void await_close(std::chrono::steady_clock::time_point until);

private:
    // The library's tests and fuzz targets make clients over links of their own (client_testing.h).
    friend struct ClientTesting;
    class Session;
    explicit Client(std::unique_ptr<Session> session);

    std::unique_ptr<Session> session_;
};

}  // namespace zarvo::mqtt

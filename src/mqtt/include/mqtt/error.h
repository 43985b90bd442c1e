#pragma once
// Why the client would not take a request or lost its connection: a kind and its data, never a text.
// The program that uses the client words them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "mqtt/packets.h"

namespace zarvo::mqtt {

// Whether the broker had accepted the connection when the link failed.
enum class LinkPhase { BeforeConnAck, AfterConnAck };

// Nothing was sent: a full queue, a disconnect asked for, a topic or QoS it cannot send.
struct RequestRefused {
    friend bool operator==(const RequestRefused&, const RequestRefused&) = default;
};
// A client id or user name longer than a field or holding U+0000, or a password longer than a field.
struct FieldInvalid {
    friend bool operator==(const FieldInvalid&, const FieldInvalid&) = default;
};
// The options ask for packets larger than the receive buffer.
struct PacketLimitTooLarge {
    std::size_t limit;
    std::size_t buffer;
    friend bool operator==(const PacketLimitTooLarge&, const PacketLimitTooLarge&) = default;
};
// The host name did not resolve; `cause` is the resolver's own report.
struct LookupFailed {
    std::string cause;
    friend bool operator==(const LookupFailed&, const LookupFailed&) = default;
};
// The connection, its TLS handshake or the CONNACK did not come within the connect timeout.
struct ConnectTimedOut {
    // The link was up and the CONNECT sent: only the broker's answer was missing, for `waited` from the start.
    bool connack_awaited = false;
    std::chrono::milliseconds waited{0};
    friend bool operator==(const ConnectTimedOut&, const ConnectTimedOut&) = default;
};
// Output waited longer than the write-stall timeout with no byte of it taken.
struct WriteStalled {
    friend bool operator==(const WriteStalled&, const WriteStalled&) = default;
};
struct IoFailed {
    int os_error;
    LinkPhase phase;
    friend bool operator==(const IoFailed&, const IoFailed&) = default;
};
// The broker closed the connection in an orderly way.
struct PeerClosed {
    LinkPhase phase;
    friend bool operator==(const PeerClosed&, const PeerClosed&) = default;
};
// A CONNACK with a non-zero return code.
// MQTT 5: its reason code (0x80 and above), and the broker's reason string and server reference when it
// gave them.
struct ConnectRefused {
    std::uint8_t return_code;
    std::string reason_string{};
    std::string server_reference{};
    friend bool operator==(const ConnectRefused&, const ConnectRefused&) = default;
};
// The first packet was not a CONNACK.
struct NotConnAck {
    PacketType type;
    std::uint16_t packet_id;  // 0 where the packet has none
    std::uint64_t size;
    friend bool operator==(const NotConnAck&, const NotConnAck&) = default;
};
// An acknowledgement of nothing this client awaits.
struct UnsolicitedAck {
    PacketType type;
    std::uint16_t packet_id;
    friend bool operator==(const UnsolicitedAck&, const UnsolicitedAck&) = default;
};
// A packet a broker never sends once connected.
struct UnexpectedPacket {
    PacketType type;
    friend bool operator==(const UnexpectedPacket&, const UnexpectedPacket&) = default;
};
struct PingUnanswered {
    std::chrono::seconds waited;
    friend bool operator==(const PingUnanswered&, const PingUnanswered&) = default;
};
// The broker did not send the `awaited` acknowledgement of `packet_id` within `waited`.
struct AckOverdue {
    PacketType awaited;
    std::uint16_t packet_id;
    std::chrono::milliseconds waited;
    friend bool operator==(const AckOverdue&, const AckOverdue&) = default;
};
// A PUBACK for a QoS 2 message: the broker took it no further than QoS 1.
struct Qos2Downgraded {
    std::uint16_t packet_id;
    friend bool operator==(const Qos2Downgraded&, const Qos2Downgraded&) = default;
};
// A packet that breaks the protocol; `fault` is the decoder's description (PacketFault).
struct MalformedPacket {
    PacketFault fault;
    friend bool operator==(const MalformedPacket&, const MalformedPacket&) = default;
};
// A CONNACK return code the protocol does not define.
struct UnknownReturnCode {
    std::uint8_t return_code;
    friend bool operator==(const UnknownReturnCode&, const UnknownReturnCode&) = default;
};
struct SendOversize {
    std::uint64_t size;
    std::size_t limit;
    friend bool operator==(const SendOversize&, const SendOversize&) = default;
};
// The CONNECT the options make would be larger than their packet limit: a broker drops it unanswered.
struct ConnectOversize {
    std::uint64_t size;
    std::size_t limit;
    friend bool operator==(const ConnectOversize&, const ConnectOversize&) = default;
};
struct ReceiveOversize {
    std::uint64_t size;
    std::size_t limit;
    friend bool operator==(const ReceiveOversize&, const ReceiveOversize&) = default;
};
// What the TLS library itself queued as the cause of a failure: the errno of a system call it made, or
// its own reason string (its data, passed on as it gave it). Both empty when it queued nothing.
struct TlsReason {
    int os_error = 0;
    std::string text;
    friend bool operator==(const TlsReason&, const TlsReason&) = default;
};

namespace tls {

// The TLS library could not be loaded; `report` is the dynamic loader's.
struct LibraryUnavailable {
    std::string report;
    friend bool operator==(const LibraryUnavailable&, const LibraryUnavailable&) = default;
};
// No host name to check the certificate against: an empty one would switch the check off.
struct NoHostName {
    friend bool operator==(const NoHostName&, const NoHostName&) = default;
};

// Why a CA file could not be used.
struct FileOsError {  // opening or reading it failed
    int os_error;
    friend bool operator==(const FileOsError&, const FileOsError&) = default;
};
struct FileNotRegular {
    friend bool operator==(const FileNotRegular&, const FileNotRegular&) = default;
};
struct FileTooLarge {
    std::size_t limit;
    friend bool operator==(const FileTooLarge&, const FileTooLarge&) = default;
};
struct FileHasNoAuthority {  // no certificate or CRL in it
    friend bool operator==(const FileHasNoAuthority&, const FileHasNoAuthority&) = default;
};
struct FileRefused {  // the library refused its contents
    TlsReason reason;
    friend bool operator==(const FileRefused&, const FileRefused&) = default;
};
using CaFileFault = std::variant<FileOsError, FileNotRegular, FileTooLarge, FileHasNoAuthority, FileRefused>;

// The CA file of the settings, or the one SSL_CERT_FILE names, cannot be used.
struct CaFileUnusable {
    std::string path;
    bool from_ssl_cert_file = false;
    CaFileFault fault;
    friend bool operator==(const CaFileUnusable&, const CaFileUnusable&) = default;
};
// The library would not set up a context or a connection.
struct SetupFailed {
    TlsReason reason;
    friend bool operator==(const SetupFailed&, const SetupFailed&) = default;
};
// The system's trust store could not be loaded.
struct SystemTrustFailed {
    TlsReason reason;
    friend bool operator==(const SystemTrustFailed&, const SystemTrustFailed&) = default;
};
// The handshake failed before the certificate was checked; an empty reason: the peer closed the connection.
struct HandshakeFailed {
    TlsReason reason;
    friend bool operator==(const HandshakeFailed&, const HandshakeFailed&) = default;
};
// The certificate is valid but not for `host`.
struct HostMismatch {
    std::string host;
    friend bool operator==(const HostMismatch&, const HostMismatch&) = default;
};
// The certificate check failed: the library's verify result and its text for it.
struct CertificateRejected {
    long code;
    std::string reason;
    friend bool operator==(const CertificateRejected&, const CertificateRejected&) = default;
};
// The encrypted stream failed once connected.
struct StreamFailed {
    TlsReason reason;
    friend bool operator==(const StreamFailed&, const StreamFailed&) = default;
};
// A send or receive after the stream had failed.
struct AlreadyFailed {
    friend bool operator==(const AlreadyFailed&, const AlreadyFailed&) = default;
};

using Fault = std::variant<LibraryUnavailable, NoHostName, CaFileUnusable, SetupFailed, SystemTrustFailed,
                           HandshakeFailed, HostMismatch, CertificateRejected, StreamFailed, AlreadyFailed>;

}  // namespace tls

// The TLS layer failed: loading the library or the authorities, the handshake, the certificate check, or
// the encrypted stream.
struct TlsFailed {
    tls::Fault fault;
    friend bool operator==(const TlsFailed&, const TlsFailed&) = default;
};

namespace ws {

// The kernel gave no random bytes for a key or a mask.
struct NoRandom {
    int os_error;
    friend bool operator==(const NoRandom&, const NoRandom&) = default;
};
// The path is no valid HTTP request target.
struct BadPath {
    std::string path;
    friend bool operator==(const BadPath&, const BadPath&) = default;
};
struct AnswerNotHttp {
    friend bool operator==(const AnswerNotHttp&, const AnswerNotHttp&) = default;
};
struct AnswerTooLong {
    std::size_t limit;
    friend bool operator==(const AnswerTooLong&, const AnswerTooLong&) = default;
};
// An HTTP status other than 101, with the reason phrase the server gave.
struct UpgradeRefused {
    unsigned status;
    std::string reason;
    friend bool operator==(const UpgradeRefused&, const UpgradeRefused&) = default;
};
// No "Upgrade: websocket" or "Connection: upgrade".
struct NotUpgraded {
    friend bool operator==(const NotUpgraded&, const NotUpgraded&) = default;
};
struct AcceptMissing {
    friend bool operator==(const AcceptMissing&, const AcceptMissing&) = default;
};
struct AcceptWrong {
    friend bool operator==(const AcceptWrong&, const AcceptWrong&) = default;
};
struct SubprotocolMissing {
    friend bool operator==(const SubprotocolMissing&, const SubprotocolMissing&) = default;
};
struct SubprotocolWrong {
    std::string chosen;
    friend bool operator==(const SubprotocolWrong&, const SubprotocolWrong&) = default;
};
struct ExtensionUnasked {
    friend bool operator==(const ExtensionUnasked&, const ExtensionUnasked&) = default;
};
// A header the answer may hold once only, given twice.
struct HeaderRepeated {
    std::string name;
    friend bool operator==(const HeaderRepeated&, const HeaderRepeated&) = default;
};
// The server closed the WebSocket: its close code (0: none given) and reason.
struct ServerClosed {
    std::uint16_t code = 0;
    std::string reason;
    friend bool operator==(const ServerClosed&, const ServerClosed&) = default;
};
struct TextFrame {
    friend bool operator==(const TextFrame&, const TextFrame&) = default;
};
struct UnknownOpcode {
    std::uint8_t opcode;
    friend bool operator==(const UnknownOpcode&, const UnknownOpcode&) = default;
};
struct MaskedFrame {
    friend bool operator==(const MaskedFrame&, const MaskedFrame&) = default;
};
struct ReservedBits {
    friend bool operator==(const ReservedBits&, const ReservedBits&) = default;
};
// A control frame longer than a control frame may be (125 bytes).
struct ControlTooLong {
    std::uint64_t length;
    friend bool operator==(const ControlTooLong&, const ControlTooLong&) = default;
};
struct ControlFragmented {
    friend bool operator==(const ControlFragmented&, const ControlFragmented&) = default;
};
struct UnexpectedContinuation {
    friend bool operator==(const UnexpectedContinuation&, const UnexpectedContinuation&) = default;
};
struct MessageUnfinished {
    friend bool operator==(const MessageUnfinished&, const MessageUnfinished&) = default;
};
// A frame length beyond the largest a frame may give.
struct LengthOutOfRange {
    std::uint64_t length;
    std::uint64_t limit;
    friend bool operator==(const LengthOutOfRange&, const LengthOutOfRange&) = default;
};
// A close frame of one byte: a close code takes two.
struct CloseTooShort {
    friend bool operator==(const CloseTooShort&, const CloseTooShort&) = default;
};
struct CloseCodeInvalid {
    std::uint16_t code;
    friend bool operator==(const CloseCodeInvalid&, const CloseCodeInvalid&) = default;
};
struct CloseReasonNotUtf8 {
    std::uint16_t code;
    friend bool operator==(const CloseReasonNotUtf8&, const CloseReasonNotUtf8&) = default;
};

using Fault = std::variant<NoRandom, BadPath, AnswerNotHttp, AnswerTooLong, UpgradeRefused, NotUpgraded, AcceptMissing,
                           AcceptWrong, SubprotocolMissing, SubprotocolWrong, ExtensionUnasked, HeaderRepeated,
                           ServerClosed, TextFrame, UnknownOpcode, MaskedFrame, ReservedBits, ControlTooLong,
                           ControlFragmented, UnexpectedContinuation, MessageUnfinished, LengthOutOfRange,
                           CloseTooShort, CloseCodeInvalid, CloseReasonNotUtf8>;

}  // namespace ws

// The WebSocket under the session failed: its upgrade, a frame the server must not send, or the server
// closing it.
struct WebSocketFailed {
    ws::Fault fault;
    friend bool operator==(const WebSocketFailed&, const WebSocketFailed&) = default;
};

// MQTT 5: the broker ended the connection with a DISCONNECT; its reason code, reason string and server
// reference as it gave them, and the client id the connection went under (the one the broker assigned,
// where it did), which a session taken over (0x8E) concerns.
struct BrokerDisconnected {
    std::uint8_t reason_code;
    std::string reason_string{};
    std::string server_reference{};
    std::string client_id{};
    friend bool operator==(const BrokerDisconnected&, const BrokerDisconnected&) = default;
};
// MQTT 5: an AUTH packet; this client does no enhanced authentication.
struct AuthUnsupported {
    friend bool operator==(const AuthUnsupported&, const AuthUnsupported&) = default;
};
// MQTT 5: a request needs what the broker's CONNACK said it lacks; nothing was sent.
struct FeatureUnavailable {
    enum class Feature { Retain, Qos, WildcardSubscription, SubscriptionIds, SharedSubscription };
    Feature feature;
    std::uint8_t maximum_qos = 2;  // Qos: what the broker takes
    friend bool operator==(const FeatureUnavailable&, const FeatureUnavailable&) = default;
};

using Error =
    std::variant<RequestRefused, FieldInvalid, PacketLimitTooLarge, LookupFailed, ConnectTimedOut, WriteStalled,
                 IoFailed, PeerClosed, ConnectRefused, NotConnAck, UnsolicitedAck, UnexpectedPacket, PingUnanswered,
                 AckOverdue, Qos2Downgraded, MalformedPacket, UnknownReturnCode, SendOversize, ConnectOversize,
                 ReceiveOversize, TlsFailed, WebSocketFailed, BrokerDisconnected, AuthUnsupported, FeatureUnavailable>;

}  // namespace zarvo::mqtt

#pragma once
// Why the client would not take a request or lost its connection: a kind and its data, never a text.
// The program that uses the client words them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "mqtt/packet.h"

namespace zarvo::mqtt {

// Whether the broker had accepted the connection when the link failed.
enum class LinkPhase { BeforeConnAck, AfterConnAck };

// Nothing was sent: a full queue, a disconnect asked for, a topic or QoS it cannot send.
struct RequestRefused {};
// A client id or user name longer than a field or holding U+0000, or a password longer than a field.
struct FieldInvalid {};
// The options ask for packets larger than the receive buffer.
struct PacketLimitTooLarge {
    std::size_t limit;
    std::size_t buffer;
};
// The host name did not resolve; `cause` is the resolver's own report.
struct LookupFailed {
    std::string cause;
};
// The connection, its TLS handshake or the CONNACK did not come within the connect timeout.
struct ConnectTimedOut {
    // The link was up and the CONNECT sent: only the broker's answer was missing, for `waited` from the start.
    bool connack_awaited = false;
    std::chrono::milliseconds waited{0};
};
// Output waited longer than the write-stall timeout with no byte of it taken.
struct WriteStalled {};
struct IoFailed {
    int os_error;
    LinkPhase phase;
};
// The broker closed the connection in an orderly way.
struct PeerClosed {
    LinkPhase phase;
};
// A CONNACK with a non-zero return code.
struct ConnectRefused {
    std::uint8_t return_code;
};
// The first packet was not a CONNACK.
struct NotConnAck {
    PacketType type;
    std::uint16_t packet_id;  // 0 where the packet has none
    std::uint64_t size;
};
// An acknowledgement of nothing this client awaits.
struct UnsolicitedAck {
    PacketType type;
    std::uint16_t packet_id;
};
// A packet a broker never sends once connected.
struct UnexpectedPacket {
    PacketType type;
};
struct PingUnanswered {
    std::chrono::seconds waited;
};
// The broker did not send the `awaited` acknowledgement of `packet_id` within `waited`.
struct AckOverdue {
    PacketType awaited;
    std::uint16_t packet_id;
    std::chrono::milliseconds waited;
};
// A PUBACK for a QoS 2 message: the broker took it no further than QoS 1.
struct Qos2Downgraded {
    std::uint16_t packet_id;
};
// A packet that breaks the protocol; `fault` is the decoder's description (PacketFault).
struct MalformedPacket {
    PacketFault fault;
};
// A CONNACK return code the protocol does not define.
struct UnknownReturnCode {
    std::uint8_t return_code;
};
struct SendOversize {
    std::uint64_t size;
    std::size_t limit;
};
// The CONNECT the options make would be larger than their packet limit: a broker drops it unanswered.
struct ConnectOversize {
    std::uint64_t size;
    std::size_t limit;
};
struct ReceiveOversize {
    std::uint64_t size;
    std::size_t limit;
};
// The TLS layer failed: loading the library or the authorities, the handshake, the certificate check, or
// the encrypted stream. `report` is its own account, starting "TLS: ".
struct TlsFailed {
    std::string report;
};

// The WebSocket under the session failed: its upgrade, a frame the server must not send, or the server
// closing it.
struct WebSocketFailed {
    enum class Fault {
        NoRandom,            // value: errno
        BadPath,             // detail: the path
        AnswerNotHttp,
        AnswerTooLong,        // value: the bound
        UpgradeRefused,       // value: the HTTP status, detail: its reason
        NotUpgraded,
        AcceptMissing,
        AcceptWrong,
        SubprotocolMissing,
        SubprotocolWrong,  // detail: the one chosen
        ExtensionUnasked,
        ServerClosed,  // value: the close code (0: none given), detail: the reason given
        TextFrame,
        UnknownOpcode,  // value: the opcode
        MaskedFrame,
        ReservedBits,
        ControlTooLong,  // value: its length
        ControlFragmented,
        UnexpectedContinuation,
        MessageUnfinished,
        LengthOutOfRange,    // value: the length given, limit: the largest a frame may have
        HeaderRepeated,      // detail: the header's name
        CloseTooShort,       // a close frame of 1 byte
        CloseCodeInvalid,    // value: the code
        CloseReasonNotUtf8,  // value: the code
    };
    Fault fault;
    std::uint64_t value = 0;
    std::string detail;
    std::uint64_t limit = 0;
};

using Error = std::variant<RequestRefused, FieldInvalid, PacketLimitTooLarge, LookupFailed, ConnectTimedOut,
                           WriteStalled, IoFailed, PeerClosed, ConnectRefused, NotConnAck, UnsolicitedAck,
                           UnexpectedPacket, PingUnanswered, AckOverdue, Qos2Downgraded, MalformedPacket,
                           UnknownReturnCode, SendOversize, ConnectOversize, ReceiveOversize, TlsFailed,
                           WebSocketFailed>;

}  // namespace zarvo::mqtt

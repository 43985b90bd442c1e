#pragma once
// Why a pub or sub exchange failed: the MQTT client or the broker, the payload's input, or the output;
// each kind renders its fixed text. The profile's errors are apart (sandbox/profile_error.h).

#include <cstdint>
#include <optional>
#include <string>

#include "mqtt/error.h"

namespace zarvo {

class [[nodiscard]] ExchangeError {
public:
    enum class Kind { Client, Connection, Output, ReaderGone, SubscriptionRefused, Incomplete, Input, Refused };

    // The MQTT client's own error: a refused request or one of its connection errors.
    static ExchangeError from(const zarvo::mqtt::Error& error);
    // The broker answered the SUBSCRIBE for `filter` with a refusal, as access control does.
    static ExchangeError subscription_refused(std::string filter);
    // MQTT 5: the same, with the SUBACK's reason code and reason string.
    static ExchangeError subscription_refused(std::string_view filter, std::uint8_t code, std::string_view reason);
    // MQTT 5: the broker refused the message published (a PUBACK or PUBREC of 0x80 and above).
    static ExchangeError publish_refused(std::uint8_t code, std::string_view reason);
    // MQTT 5: of a stream's lines, the broker refused `refused`; the first refusal's reason code and string.
    static ExchangeError lines_refused(std::uint64_t refused, std::uint8_t code, std::string_view reason);
    // Standard output could not take a printed line; `os_error` is its "(os error N)" text.
    static ExchangeError output(std::string os_error);
    // Standard output is a pipe whose reader has gone (EPIPE), as `sub | head -1` leaves it: the reader has
    // what it wanted, and the exchange ends cleanly. Its text is output()'s for `os_error`.
    static ExchangeError reader_gone(std::string os_error);
    // The wait of `wait_ms` ended with `received` of the `count` messages asked for.
    static ExchangeError incomplete(std::uint64_t received, std::uint32_t count, std::uint64_t wait_ms);
    // The wait of `wait_ms` ended before the broker acknowledged the subscription.
    static ExchangeError unacknowledged_subscription(std::uint64_t wait_ms);
    // The wait of `wait_ms` ended before the broker accepted the connection under way; `last` is why the
    // connection before it was lost, when there was one.
    static ExchangeError unaccepted_connection(std::uint64_t wait_ms, const std::optional<ExchangeError>& last);
    // The wait of `wait_ms` ended between connections with no subscription acknowledged; `last` is why the
    // last connection was lost.
    static ExchangeError ended_reconnecting(std::uint64_t wait_ms, const ExchangeError& last);
    // The wait of `wait_ms` ended with `cleared` of the `taken` retained messages cleared.
    static ExchangeError uncleared(std::uint64_t cleared, std::uint64_t taken, std::uint64_t wait_ms);
    // The payload could not be read; `text` says what and why.
    static ExchangeError input(std::string text);

    Kind kind() const { return kind_; }
    std::string message() const;
    // The same error; a connection error names `broker` after its text.
    ExchangeError naming_broker(const std::string& broker) const;

private:
    ExchangeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

// Why a stream of messages ended early, and how far it got: `delivered` counts the messages completed as
// asked (acknowledged, or written for QoS 0), and is absent when the broker never accepted the connection.
struct [[nodiscard]] StreamError {
    ExchangeError error;
    std::optional<std::uint64_t> delivered;

    // The error's text, then a line with the count when there is one.
    std::string message() const;
};

}  // namespace zarvo

/*
 * Builds the errors that end a pub or sub exchange and renders them for the user. Each factory
 * pairs a kind with a detail string, and message() later joins the fixed words of that kind to the
 * detail. A factory must therefore store what its kind expects: a bare fragment, such as a filter
 * or an OS error text, or a finished sentence. The wording of client errors and MQTT 5 reason
 * codes comes from mqtt_text, and StreamError adds a count of delivered lines to the rendered
 * error.
 */
#include "sandbox/exchange_error.h"

#include "sandbox/mqtt_text.h"

namespace zarvo {

ExchangeError ExchangeError::from(const zarvo::mqtt::Error& error) {
    // A refused request is the one alternative that becomes Client; the others all become
    // Connection, which is also the kind naming_broker() extends.
    const bool refused = std::holds_alternative<zarvo::mqtt::RequestRefused>(error);
    return {refused ? Kind::Client : Kind::Connection, mqtt_error_text(error)};
}

ExchangeError ExchangeError::subscription_refused(std::string filter) {
    return {Kind::SubscriptionRefused, std::move(filter)};
}

ExchangeError ExchangeError::naming_broker(const std::string& broker) const {
    // Other kinds come back unchanged, so this can be applied to an error of any kind. On a
    // Connection error each call appends another "(broker ...)", so apply it once.
    if (kind_ != Kind::Connection) return *this;
    return {kind_, detail_ + " (broker " + broker + ")"};
}

ExchangeError ExchangeError::subscription_refused(std::string_view filter, std::uint8_t code, std::string_view reason) {
    // Kind::Refused, not SubscriptionRefused: the detail is already a whole sentence, and
    // message() would wrap the other kind's words around it a second time.
    return {Kind::Refused,
            "the broker refused the subscription to '" + std::string(filter) + "': " + reason_code_text(code, reason)};
}

ExchangeError ExchangeError::publish_refused(std::uint8_t code, std::string_view reason) {
    return {Kind::Refused, publish_refused_text(code, reason)};
}

ExchangeError ExchangeError::lines_refused(std::uint64_t refused, std::uint8_t code, std::string_view reason) {
    // 1 gives "1 line", 3 gives "3 lines".
    const std::string lines = refused == 1 ? "1 line" : std::to_string(refused) + " lines";
    return {Kind::Refused,
            "the broker refused " + lines + ", not delivered; the first: " + reason_code_text(code, reason)};
}

ExchangeError ExchangeError::output(std::string os_error) { return {Kind::Output, std::move(os_error)}; }

ExchangeError ExchangeError::reader_gone(std::string os_error) { return {Kind::ReaderGone, std::move(os_error)}; }

ExchangeError ExchangeError::incomplete(std::uint64_t received, std::uint32_t count, std::uint64_t wait_ms) {
    return {Kind::Incomplete, "received " + std::to_string(received) + " of " + std::to_string(count) +
                                  " messages within " + std::to_string(wait_ms) + " ms"};
}

ExchangeError ExchangeError::unacknowledged_subscription(std::uint64_t wait_ms) {
    return {Kind::Incomplete,
            "the broker did not acknowledge the subscription within " + std::to_string(wait_ms) + " ms"};
}

ExchangeError ExchangeError::unaccepted_connection(std::uint64_t wait_ms, const std::optional<ExchangeError>& last) {
    std::string text = "the wait of " + std::to_string(wait_ms) + " ms ended before the broker accepted the connection";
    // The earlier error goes in fully rendered, so its own prefix shows too: "...; the last
    // connection failed: MQTT connection error: ...".
    if (last) text += "; the last connection failed: " + last->message();
    return {Kind::Incomplete, std::move(text)};
}

ExchangeError ExchangeError::ended_reconnecting(std::uint64_t wait_ms, const ExchangeError& last) {
    return {Kind::Incomplete, "the wait of " + std::to_string(wait_ms) +
                                  " ms ended while reconnecting, with no subscription acknowledged; the last "
                                  "connection failed: " +
                                  last.message()};
}

ExchangeError ExchangeError::uncleared(std::uint64_t cleared, std::uint64_t taken, std::uint64_t wait_ms) {
    return {Kind::Incomplete, "cleared " + std::to_string(cleared) + " of " + std::to_string(taken) +
                                  " retained messages within " + std::to_string(wait_ms) + " ms"};
}

ExchangeError ExchangeError::input(std::string text) { return {Kind::Input, std::move(text)}; }

std::string ExchangeError::message() const {
    switch (kind_) {
        case Kind::Client: return "MQTT error: " + detail_;
        case Kind::Connection: return "MQTT connection error: " + detail_;
        case Kind::Output:
        // Both kinds read the same; a caller that must tell a departed reader from a failed write
        // has to ask kind().
        case Kind::ReaderGone: return "failed to write to standard output: " + detail_;
        case Kind::SubscriptionRefused: return "the broker refused the subscription to '" + detail_ + "'";
        case Kind::Incomplete:
        case Kind::Input:
        case Kind::Refused: return detail_;
    }
    // Reached only if kind_ holds none of the enumerators. With no default in the switch, a
    // compiler that warns about unhandled enumerators can point out a new kind without a text.
    return detail_;
}

std::string StreamError::message() const {
    // Absent differs from zero: a count of 0 still prints its line.
    if (!delivered) return error.message();
    return error.message() + "\nlines delivered before the error: " + std::to_string(*delivered);
}

}  // namespace zarvo

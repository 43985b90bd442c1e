/*
 * Builds and renders the errors of the MQTT commands in a single type, from a missing profile or
 * credentials to failures of the client, the broker, the input and the output. The factories store
 * a kind and a detail, and message() alone adds the words belonging to the kind, so callers never
 * assemble text themselves. Errors that carry an earlier one embed its rendered message, not its
 * kind. StreamError wraps an error with the number of lines delivered before it.
 */
#include "sandbox/mqtt_error.h"

#include "base/utf8.h"
#include "sandbox/mqtt_text.h"

MqttError MqttError::profile_missing(const std::filesystem::path& path) {
    // The detail stays a bare path, because message() adds both what is missing and the command
    // that creates it.
    return {Kind::ProfileMissing, display_path(path)};
}

MqttError MqttError::credentials_missing(const std::filesystem::path& path) {
    return {Kind::CredentialsMissing, display_path(path)};
}

MqttError MqttError::invalid_profile(std::string text) { return {Kind::InvalidProfile, std::move(text)}; }

MqttError MqttError::from(const zarvo::mqtt::Error& error) {
    // Whatever is not a refused request, TLS faults and broker refusals included, is reported as a
    // connection error.
    const bool refused = std::holds_alternative<zarvo::mqtt::RequestRefused>(error);
    return {refused ? Kind::Client : Kind::Connection, mqtt_error_text(error)};
}

MqttError MqttError::subscription_refused(std::string filter) { return {Kind::SubscriptionRefused, std::move(filter)}; }

MqttError MqttError::output(std::string os_error) { return {Kind::Output, std::move(os_error)}; }

MqttError MqttError::incomplete(std::uint64_t received, std::uint32_t count, std::uint64_t wait_ms) {
    // 3 received of 10 in 5000 ms gives "received 3 of 10 messages within 5000 ms", which
    // message() returns as it stands.
    return {Kind::Incomplete, "received " + std::to_string(received) + " of " + std::to_string(count) +
                                  " messages within " + std::to_string(wait_ms) + " ms"};
}

MqttError MqttError::unacknowledged_subscription(std::uint64_t wait_ms) {
    return {Kind::Incomplete,
            "the broker did not acknowledge the subscription within " + std::to_string(wait_ms) + " ms"};
}

MqttError MqttError::unaccepted_connection(std::uint64_t wait_ms, const std::optional<MqttError>& last) {
    std::string text = "the wait of " + std::to_string(wait_ms) + " ms ended before the broker accepted the connection";
    // Without an earlier connection there is no cause to give, and the sentence ends at "accepted
    // the connection".
    if (last) text += "; the last connection failed: " + last->message();
    return {Kind::Incomplete, std::move(text)};
}

MqttError MqttError::ended_reconnecting(std::uint64_t wait_ms, const MqttError& last) {
    // Here `last` is required, unlike in unaccepted_connection(): a wait that ends while
    // reconnecting has a lost connection behind it.
    return {Kind::Incomplete, "the wait of " + std::to_string(wait_ms) +
                                  " ms ended while reconnecting, with no subscription acknowledged; the last "
                                  "connection failed: " +
                                  last.message()};
}

MqttError MqttError::uncleared(std::uint64_t cleared, std::uint64_t taken, std::uint64_t wait_ms) {
    return {Kind::Incomplete, "cleared " + std::to_string(cleared) + " of " + std::to_string(taken) +
                                  " retained messages within " + std::to_string(wait_ms) + " ms"};
}

MqttError MqttError::input(std::string text) { return {Kind::Input, std::move(text)}; }

std::string MqttError::message() const {
    switch (kind_) {
        case Kind::ProfileMissing:
            return "profile not found at " + detail_ + "; run: zarvoctl sandbox profile init --user <user>";
        case Kind::CredentialsMissing:
            return "credentials missing at " + detail_ + "; run: zarvoctl sandbox profile init --user <user>";
        case Kind::InvalidProfile: return "invalid profile: " + detail_;
        case Kind::Client: return "MQTT error: " + detail_;
        case Kind::Connection: return "MQTT connection error: " + detail_;
        case Kind::Output: return "failed to write to standard output: " + detail_;
        case Kind::SubscriptionRefused: return "the broker refused the subscription to '" + detail_ + "'";
        // These details are complete sentences from their factories; a prefix here would change
        // the text of all of them.
        case Kind::Incomplete:
        case Kind::Input: return detail_;
    }
    // Gives a result for a value outside the enumerators, where the function would otherwise end
    // without a return.
    return detail_;
}

std::string StreamError::message() const {
    // Tests for presence, not for a nonzero count, so an error after 0 delivered lines still says
    // so.
    if (!delivered) return error.message();
    return error.message() + "\nlines delivered before the error: " + std::to_string(*delivered);
}

/*
 * Turns the text of each MQTT 5 option of `pub` and `sub` into a field of the parsed command, then
 * checks the rules that span several options. An apply function that tests its value writes the
 * field only after the tests pass, so an error leaves the command as it was. The two check
 * functions read the finished command and the list of given options, so they must run after the
 * last option is applied.
 */
#include "app/mqtt5_options.h"

#include "app/connection_options.h"
#include "app/option_values.h"
#include "base/utf8.h"
#include "mqtt/packets.h"

namespace zarvo {

namespace {

using Applied = Result<void, CliError>;

// Passed to the shared checkers, which serve both subcommands and need to be told which one they
// work for.
constexpr std::string_view PUB_WORD = "pub";
constexpr std::string_view SUB_WORD = "sub";

Applied pub_error(std::string text) { return unexpected(CliError::unexpected_argument("pub", std::move(text))); }

}  // namespace

// The first '=' splits, so "a=b=c" gives key "a" and value "b=c", and "a=" gives an empty value,
// which is accepted. A repeated key is kept as a second pair, not merged.
Applied apply_user_property(Pub& pub, std::string_view value) {
    const auto equals = value.find('=');
    if (equals == std::string_view::npos) {
        return pub_error("--user-property '" + printable_text(value) + "': expected KEY=VALUE");
    }
    if (equals == 0) return pub_error("--user-property '" + printable_text(value) + "': the key is empty");
    const std::string_view key = value.substr(0, equals);
    const std::string_view text = value.substr(equals + 1);
    // Each part is measured alone because MQTT gives each its own two-byte length; the whole text
    // may reach 65535 + 1 + 65535 bytes.
    if (key.size() > zarvo::mqtt::MAX_FIELD_SIZE)
        return pub_error("--user-property: the key is longer than 65535 bytes");
    if (text.size() > zarvo::mqtt::MAX_FIELD_SIZE) {
        return pub_error("--user-property: the value is longer than 65535 bytes");
    }
    // '=' is ASCII: the whole is checked as the two parts would be, and shown whole.
    ZARVO_TRY(check_mqtt_string("--user-property", value, PUB_WORD));
    pub.delivery.properties.user_properties.push_back({std::string(key), std::string(text)});
    return {};
}

Applied apply_message_expiry(Pub& pub, std::string_view value) {
    ZARVO_TRY_ASSIGN(seconds, interval_of(value, 1, "--message-expiry", PUB_WORD));
    pub.delivery.properties.message_expiry_s = seconds;
    return {};
}

Applied apply_content_type(Pub& pub, std::string_view value) {
    ZARVO_TRY(check_mqtt_text("--content-type", value, PUB_WORD));
    pub.delivery.properties.content_type = std::string(value);
    return {};
}

// Nothing is tested here: check_pub_mqtt5 looks at the topic once the options are all in.
Applied apply_response_topic(Pub& pub, std::string_view value) {
    pub.delivery.properties.response_topic = std::string(value);
    return {};
}

// Only the length is limited, as the property is binary: bytes that are not UTF-8 pass.
Applied apply_correlation_data(Pub& pub, std::string_view value) {
    if (value.size() > zarvo::mqtt::MAX_FIELD_SIZE) return pub_error("--correlation-data is longer than 65535 bytes");
    pub.delivery.properties.correlation_data = std::string(value);
    return {};
}

Applied apply_payload_format(Pub& pub, std::string_view value) {
    if (value != "utf8") return pub_error("--payload-format " + printable_text(value) + ": expected utf8");
    // 1 is MQTT 5's mark for a UTF-8 payload.
    pub.delivery.properties.payload_format = 1;
    return {};
}

Applied apply_retain_handling(Sub& sub, std::string_view value) {
    // The size test comes first: it keeps value[0] from being read on an empty value and refuses
    // "01".
    if (value.size() != 1 || value[0] < '0' || value[0] > '2') {
        return unexpected(CliError::unexpected_argument(
            "sub", "--retain-handling " + printable_text(value) + ": expected 0, 1 or 2"));
    }
    sub.subscribe_options.retain_handling = static_cast<std::uint8_t>(value[0] - '0');
    return {};
}

// The version rule goes first, so a bad response topic given without MQTT 5 is reported as the
// missing version.
Applied check_pub_mqtt5(Pub& pub, std::span<const GivenOption> given) {
    ZARVO_TRY(check_mqtt5(pub.connection, given, PUB_MQTT5_OPTIONS, PUB_WORD));
    if (const auto& topic = pub.delivery.properties.response_topic) {
        ZARVO_TRY(check_mqtt_text("--response-topic", *topic, PUB_WORD));
    }
    return {};
}

// The shared-subscription test includes the slash, so "$shared/x" is not caught by it.
Applied check_sub_mqtt5(Sub& sub, std::span<const GivenOption> given) {
    ZARVO_TRY(check_mqtt5(sub.connection, given, SUB_MQTT5_OPTIONS, SUB_WORD));
    if (sub.subscribe_options.retain_handling == 2 && was_given(given, "--retained-only")) {
        return unexpected(CliError::unexpected_argument(
            "sub",
            "--retain-handling 2 cannot be combined with --retained-only: the broker would send no "
            "retained message"));
    }
    // The topic goes to the broker as given only with --raw; a broker refuses no-local on a shared one.
    if (sub.subscribe_options.no_local && sub.connection.raw && sub.topic.starts_with("$share/")) {
        return unexpected(CliError::unexpected_argument(
            "sub",
            "--no-local cannot be combined with a shared subscription ($share/...): the broker would refuse it"));
    }
    return {};
}

}  // namespace zarvo

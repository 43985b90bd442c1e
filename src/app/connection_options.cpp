/*
 * Reads the values of the options that pub and sub share into a Connection, then checks the rules
 * between them. The apply functions each see one value, in the order typed, and so cannot judge
 * combinations; the check functions need every option applied first. The parts of the will gather
 * in one object that whichever comes first creates, so the existence of a will does not prove that
 * it has a topic. Failures come back as usage errors that name the command.
 */
#include "app/connection_options.h"

#include <algorithm>
#include <limits>

#include "app/option_values.h"
#include "base/utf8.h"
#include "mqtt/packets.h"
#include "mqtt/topic_rules.h"

namespace zarvo {

namespace {

using Applied = Result<void, CliError>;

// The will, made when its first part is given.
zarvo::mqtt::Will& will_part(Connection& connection) {
    // Created only when absent: a second emplace would reset the parts already given. With
    // --will-qos 1 before --will-topic a, the topic joins the will that already holds QoS 1.
    if (!connection.will) connection.will.emplace();
    return *connection.will;
}

// "U+001B": the code point in hexadecimal, four digits at least.
std::string code_point_name(char32_t point) {
    static constexpr std::string_view digits = "0123456789ABCDEF";
    std::string hex;
    // Takes the lowest hex digit each time and puts it in front, going on with zeros until there
    // are four. 0x1B gives B, then 1, then two zeros: 001B. 0 gives 0000, and 0x1FFFF keeps its
    // five digits.
    for (; point != 0 || hex.size() < 4; point >>= 4) hex.insert(hex.begin(), digits[point & 0xF]);
    return "U+" + hex;
}

}  // namespace

// Valid UTF-8 is established first, since the search for a code point reads the value as
// characters. The refused value is quoted through printable_text, because it may hold the very
// control character it is refused for.
Applied check_mqtt_string(std::string_view name, std::string_view value, std::string_view command) {
    const auto refused = [&](const std::string& why) {
        const std::string argument = std::string(name) + " '" + printable_text(value) + "': " + why;
        return unexpected(CliError::unexpected_argument(std::string(command), argument));
    };
    if (!is_valid_utf8(value)) return refused("not UTF-8");
    const auto point = zarvo::mqtt::discouraged_code_point(value);
    if (!point) return {};
    // One comparison tells the two kinds apart: Unicode's control characters end at U+009F and its
    // non-characters start at U+FDD0. U+0085 is named a control character, U+FFFE a non-character.
    const std::string_view what = *point <= 0x9F ? "the control character " : "the non-character ";
    return refused("holds " + std::string(what) + code_point_name(*point) + ", which the broker refuses");
}

Applied apply_user(Connection& connection, std::string_view value, std::string_view) {
    // Unlike a topic or client id, a user name that is not UTF-8 is converted here and not
    // refused.
    connection.username = lossy_utf8(value);
    return {};
}

Applied apply_tls(Connection& connection, std::string_view, std::string_view) {
    if (!std::holds_alternative<TlsTransport>(connection.transport)) connection.transport = TlsTransport{};
    return {};
}

Applied apply_cafile(Connection& connection, std::string_view value, std::string_view command) {
    if (value.empty()) {
        return unexpected(CliError::unexpected_argument(std::string(command), "--cafile must not be empty"));
    }
    // Replaces the whole transport, so the last --cafile wins, and a --tls on either side of it
    // changes nothing.
    connection.transport = TlsTransport{std::string(value)};
    return {};
}

Applied apply_keepalive(Connection& connection, std::string_view value, std::string_view command) {
    // The field's largest value is the parser's limit, so the cast below cannot cut the number
    // short: 65536 is refused, not stored as 0.
    const auto seconds = parse_unsigned(value, std::numeric_limits<std::uint16_t>::max());
    if (!seconds) {
        return unexpected(CliError::unexpected_argument(std::string(command),
                                                        "--keepalive " + lossy_utf8(value) + ": expected 0 to 65535"));
    }
    connection.keepalive_s = static_cast<std::uint16_t>(*seconds);
    return {};
}

Applied apply_will_topic(Connection& connection, std::string_view value, std::string_view) {
    will_part(connection).topic = std::string(value);
    return {};
}

Applied apply_will_message(Connection& connection, std::string_view value, std::string_view) {
    will_part(connection).message = std::string(value);
    return {};
}

Applied apply_will_qos(Connection& connection, std::string_view value, std::string_view command) {
    // A bad value returns from here, before will_part can create a will.
    ZARVO_TRY_ASSIGN(qos, qos_of(value, "--will-qos", command));
    will_part(connection).qos = qos;
    return {};
}

Applied apply_will_retain(Connection& connection, std::string_view, std::string_view) {
    will_part(connection).retain = true;
    return {};
}

Applied apply_mqtt_version(Connection& connection, std::string_view value, std::string_view command) {
    const auto version = parse_mqtt_version(value);
    if (!version) {
        return unexpected(CliError::unexpected_argument(
            std::string(command), "--mqtt-version " + printable_text(value) + ": expected 3.1.1 or 5"));
    }
    connection.protocol_version = *version;
    // Tells a typed 3.1.1 from a level nobody chose; check_mqtt5 refuses an MQTT 5 option in the
    // first case and defers the decision in the second.
    connection.protocol_version_typed = true;
    return {};
}

Result<std::uint32_t, CliError> interval_of(std::string_view value, std::uint32_t min, std::string_view name,
                                            std::string_view command) {
    const auto seconds = parse_unsigned(value, std::numeric_limits<std::uint32_t>::max());
    // Text that is no number and a number below `min` share one error: with a `min` of 1, "0"
    // parses but is refused with "expected 1 to 4294967295".
    if (!seconds || *seconds < min) {
        return unexpected(CliError::unexpected_argument(
            std::string(command),
            std::string(name) + " " + printable_text(value) + ": expected " + std::to_string(min) + " to 4294967295"));
    }
    return static_cast<std::uint32_t>(*seconds);
}

Applied apply_session_expiry(Connection& connection, std::string_view value, std::string_view command) {
    ZARVO_TRY_ASSIGN(seconds, interval_of(value, 0, "--session-expiry", command));
    connection.session_expiry_s = seconds;
    return {};
}

Applied apply_will_delay(Connection& connection, std::string_view value, std::string_view command) {
    ZARVO_TRY_ASSIGN(seconds, interval_of(value, 0, "--will-delay", command));
    will_part(connection).delay_s = seconds;
    return {};
}

Applied apply_will_message_expiry(Connection& connection, std::string_view value, std::string_view command) {
    ZARVO_TRY_ASSIGN(seconds, interval_of(value, 1, "--will-message-expiry", command));
    will_part(connection).properties.message_expiry_s = seconds;
    return {};
}

Applied check_mqtt_text(std::string_view name, std::string_view value, std::string_view command) {
    // Counted in bytes, as the length on the wire is, not in characters. The error leaves the
    // value out, as it would run to more than 65535 bytes.
    if (value.size() > zarvo::mqtt::MAX_FIELD_SIZE) {
        return unexpected(
            CliError::unexpected_argument(std::string(command), std::string(name) + " is longer than 65535 bytes"));
    }
    return check_mqtt_string(name, value, command);
}

CliError mqtt5_needed(std::string_view option, std::string_view command) {
    return CliError::unexpected_argument(std::string(command), std::string(option) + " needs --mqtt-version 5");
}

// Goes through the options in the order typed, so the first one that needs MQTT 5 is the one
// reported or kept. With MQTT 5 already chosen, the search is skipped and mqtt5_option stays
// untouched.
Applied check_mqtt5(Connection& connection, std::span<const GivenOption> given, std::span<const std::string_view> own,
                    std::string_view command) {
    const auto needs_mqtt5 = [&](std::string_view name) {
        return std::find(own.begin(), own.end(), name) != own.end() ||
               std::find(CONNECTION_MQTT5_OPTIONS.begin(), CONNECTION_MQTT5_OPTIONS.end(), name) !=
                   CONNECTION_MQTT5_OPTIONS.end();
    };
    if (connection.protocol_version != zarvo::mqtt::ProtocolVersion::V5) {
        for (const auto& typed : given) {
            if (!needs_mqtt5(typed.name)) continue;
            // Without a level of its own, the command line leaves it to the profile, read later.
            if (!connection.protocol_version_typed) {
                connection.mqtt5_option = std::string(typed.name);
                // Leaves the loop but not the function: the --session-expiry rule below applies
                // whatever the level.
                break;
            }
            return unexpected(mqtt5_needed(typed.name, command));
        }
    }
    if (was_given(given, "--session-expiry") && !connection.session) {
        return unexpected(CliError::unexpected_argument(std::string(command), "--session-expiry needs --session"));
    }
    return {};
}

// Looks at the options typed and not at connection.will, which exists as soon as any part is
// given. The error names the first match in the list below, not the first typed: --will-delay 5
// --will-qos 1 without a topic names --will-qos.
Applied check_will(std::span<const GivenOption> given, std::string_view command) {
    if (was_given(given, "--will-topic")) return {};
    for (const std::string_view name :
         {"--will-message", "--will-qos", "--will-retain", "--will-delay", "--will-message-expiry"}) {
        if (was_given(given, name)) {
            return unexpected(
                CliError::unexpected_argument(std::string(command), std::string(name) + " needs --will-topic"));
        }
    }
    return {};
}

// Stops at the first string refused. The will's message is not among them, since MQTT carries it
// as binary data and any bytes are allowed.
Applied check_mqtt_strings(const Connection& connection, std::string_view topic, std::string_view command) {
    ZARVO_TRY(check_mqtt_string("--topic", topic, command));
    if (connection.client_id) ZARVO_TRY(check_mqtt_string("--client-id", *connection.client_id, command));
    if (connection.will) ZARVO_TRY(check_mqtt_string("--will-topic", connection.will->topic, command));
    return {};
}

Applied check_empty_client_id(const Connection& connection, std::string_view command, bool keeps_session_to_resume) {
    // A client id that was not given passes, and so does one with content; only an explicit empty
    // one goes on to the two rules below.
    if (!connection.client_id || !connection.client_id->empty()) return {};
    if (connection.session) {
        return unexpected(CliError::unexpected_argument(
            std::string(command), "--client-id '' with --session: a broker keeps no session for an empty client id"));
    }
    // Reached only without --session, so the error names the options that really caused the
    // session to be kept. The caller works out whether they do.
    if (keeps_session_to_resume) {
        return unexpected(CliError::unexpected_argument(
            std::string(command),
            "--client-id '' with --reconnect at --qos 2: a QoS 2 stream that reconnects keeps "
            "its session, and a broker keeps none for an empty client id"));
    }
    return {};
}

}  // namespace zarvo

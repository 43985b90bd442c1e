#pragma once
// The options pub and sub share: one block of rows over the command's Connection, the functions that read
// them and the rules between them. Each names the command it was given in its usage errors.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "app/command_table.h"
#include "sandbox/connection.h"

namespace zarvo {

// Reads an option's value into the connection; `command` names the command in its errors.
using ConnectionApply = Result<void, CliError> (*)(Connection& connection, std::string_view value,
                                                   std::string_view command);

template <auto Field>
Result<void, CliError> set_flag(Connection& connection, std::string_view, std::string_view) {
    connection.*Field = true;
    return {};
}

// A value kept byte for byte: a path names exactly the file the user meant.
template <auto Field>
Result<void, CliError> set_bytes(Connection& connection, std::string_view value, std::string_view) {
    connection.*Field = std::string(value);
    return {};
}

Result<void, CliError> apply_user(Connection& connection, std::string_view value, std::string_view command);
// --tls keeps a CA file given before it.
Result<void, CliError> apply_tls(Connection& connection, std::string_view value, std::string_view command);
// A CA file kept byte for byte like any path, but never empty: an unset variable in a script would
// otherwise widen the trust to the system's store. It implies TLS.
Result<void, CliError> apply_cafile(Connection& connection, std::string_view value, std::string_view command);
// Seconds between pings: 0 (none) to the 16-bit field's largest.
Result<void, CliError> apply_keepalive(Connection& connection, std::string_view value, std::string_view command);
// The will's parts may come before its topic; check_will refuses a will without one.
Result<void, CliError> apply_will_topic(Connection& connection, std::string_view value, std::string_view command);
Result<void, CliError> apply_will_message(Connection& connection, std::string_view value, std::string_view command);
Result<void, CliError> apply_will_qos(Connection& connection, std::string_view value, std::string_view command);
Result<void, CliError> apply_will_retain(Connection& connection, std::string_view value, std::string_view command);
// 3.1.1 or 5, written exactly so.
Result<void, CliError> apply_mqtt_version(Connection& connection, std::string_view value, std::string_view command);
// MQTT 5: seconds, 0 to the 32-bit field's largest (which never ends).
Result<void, CliError> apply_session_expiry(Connection& connection, std::string_view value, std::string_view command);
Result<void, CliError> apply_will_delay(Connection& connection, std::string_view value, std::string_view command);
// MQTT 5: the will's lifetime in seconds, from 1: a lifetime of 0 is read as "none" by some brokers and as
// "gone at once" by others, and leaving the option out already means "none".
Result<void, CliError> apply_will_message_expiry(Connection& connection, std::string_view value,
                                                 std::string_view command);

// Seconds for an MQTT 5 interval: `min` to the 32-bit field's largest; `name` names the option in the error.
Result<std::uint32_t, CliError> interval_of(std::string_view value, std::uint32_t min, std::string_view name,
                                            std::string_view command);
// The one string `name` gave, refused as the broker would refuse it (as check_mqtt_strings says).
Result<void, CliError> check_mqtt_string(std::string_view name, std::string_view value, std::string_view command);
// As check_mqtt_string, and refused when longer than the string's 16-bit length allows.
Result<void, CliError> check_mqtt_text(std::string_view name, std::string_view value, std::string_view command);

// The options only MQTT 5 has, among the connection's.
inline constexpr std::array<std::string_view, 3> CONNECTION_MQTT5_OPTIONS{"--session-expiry", "--will-delay",
                                                                          "--will-message-expiry"};
// Each of the connection's MQTT 5 options and the command's own (`own`), given with --mqtt-version 3.1.1,
// is a usage error that names the first one typed; given without a level, the first is kept in
// `mqtt5_option` for the profile's level to decide. --session-expiry also needs --session.
Result<void, CliError> check_mqtt5(Connection& connection, std::span<const GivenOption> given,
                                   std::span<const std::string_view> own, std::string_view command);
// The usage error of an MQTT 5 option used at another level.
CliError mqtt5_needed(std::string_view option, std::string_view command);

// The will's other parts mean nothing without its topic.
Result<void, CliError> check_will(std::span<const GivenOption> given, std::string_view command);
// A client id, topic or will topic goes to the broker as an MQTT string. One that is not UTF-8 would reach
// it changed (two ids as one, a will on another topic); one holding a control character or a non-character
// the broker refuses by dropping the connection, which a reconnecting command would take for a network
// fault and try forever. `topic` is the command's own.
Result<void, CliError> check_mqtt_strings(const Connection& connection, std::string_view topic,
                                          std::string_view command);
// A zero-length client id asks the broker to make one up for a clean session; with the session kept, it
// refuses the CONNECT (BadClientId).
Result<void, CliError> check_empty_client_id(const Connection& connection, std::string_view command,
                                             bool keeps_session_to_resume);

// The connection's rows, the same for pub and sub: each hands the command's connection to `Apply`.
template <class Cmd, const std::string_view& Word, ConnectionApply Apply>
constexpr Option<Cmd> connection_row(std::string_view long_name, bool takes_value) {
    return {long_name, {}, takes_value, [](Cmd& command, std::string_view value) {
                return Apply(command.connection, value, Word);
            }};
}

template <class Cmd, const std::string_view& Word>
constexpr std::array<Option<Cmd>, 19> connection_options() {
    return {{
        connection_row<Cmd, Word, apply_user>("--user", true),
        connection_row<Cmd, Word, set_flag<&Connection::raw>>("--raw", false),
        connection_row<Cmd, Word, set_bytes<&Connection::profile_root>>("--profile-root", true),
        connection_row<Cmd, Word, apply_tls>("--tls", false),
        connection_row<Cmd, Word, set_flag<&Connection::websocket>>("--ws", false),
        connection_row<Cmd, Word, apply_cafile>("--cafile", true),
        connection_row<Cmd, Word, set_bytes<&Connection::client_id>>("--client-id", true),
        connection_row<Cmd, Word, set_flag<&Connection::debug>>("--debug", false),
        connection_row<Cmd, Word, set_flag<&Connection::reconnect>>("--reconnect", false),
        connection_row<Cmd, Word, set_flag<&Connection::session>>("--session", false),
        connection_row<Cmd, Word, apply_keepalive>("--keepalive", true),
        connection_row<Cmd, Word, apply_will_topic>("--will-topic", true),
        connection_row<Cmd, Word, apply_will_message>("--will-message", true),
        connection_row<Cmd, Word, apply_will_qos>("--will-qos", true),
        connection_row<Cmd, Word, apply_will_retain>("--will-retain", false),
        connection_row<Cmd, Word, apply_mqtt_version>("--mqtt-version", true),
        connection_row<Cmd, Word, apply_session_expiry>("--session-expiry", true),
        connection_row<Cmd, Word, apply_will_delay>("--will-delay", true),
        connection_row<Cmd, Word, apply_will_message_expiry>("--will-message-expiry", true),
    }};
}

}  // namespace zarvo

#include "app/command_table.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "app/connection_options.h"
#include "app/mqtt5_options.h"
#include "app/option_values.h"
#include "base/utf8.h"
#include "sandbox/exchange.h"

namespace zarvo {

namespace {

using Applied = Result<void, CliError>;

// --interval: seconds between publishes, no fewer than the broker's limit allows.
Result<std::uint64_t, CliError> interval_ms(std::string_view raw) {
    const std::string value = lossy_utf8(raw);
    const auto seconds = decimal_number(value);
    if (!seconds) {
        return unexpected(CliError::unexpected_argument("pub", "--interval " + value + ": expected a number"));
    }
    if (!(*seconds >= 1.0 / SANDBOX_MAX_MESSAGES_PER_S)) {
        return unexpected(
            CliError::unexpected_argument("pub", "--interval must be at least 0.1 (broker limit: 10 msg/s)"));
    }
    return seconds_to_ms(*seconds);
}

Applied apply_wait(Sub& sub, std::string_view raw) {
    const std::string value = lossy_utf8(raw);
    const auto seconds = decimal_number(value);
    if (!seconds) return unexpected(CliError::unexpected_argument("sub", "--wait " + value + ": expected a number"));
    if (!(*seconds >= 0.001)) return unexpected(CliError::unexpected_argument("sub", "--wait must be at least 0.001"));
    sub.wait_ms = seconds_to_ms(*seconds);
    return {};
}

// --rate: messages a second, a finite decimal above 0.
Result<StreamRate, CliError> stream_rate(std::string_view raw) {
    const std::string value = lossy_utf8(raw);
    const auto rate = decimal_number(value);
    // nan and inf are spelled like numbers but pace nothing; beyond a double, strtod gives inf too.
    if (!rate || *rate != *rate || *rate - *rate != 0.0) {
        return unexpected(CliError::unexpected_argument("pub", "--rate " + value + ": expected a number"));
    }
    if (!(*rate > 0.0)) return unexpected(CliError::unexpected_argument("pub", "--rate must be above 0"));
    return StreamRate{*rate, value};
}

// A value check_pub reads once the last one is known; each is refused where it is met all the same.
template <auto Read>
Applied checked_value(Pub&, std::string_view value) {
    ZARVO_TRY(Read(value));
    return {};
}

// A command's own rows, then the connection's.
template <class Row, std::size_t Own, std::size_t Shared>
constexpr std::array<Row, Own + Shared> spliced(const std::array<Row, Own>& own,
                                                const std::array<Row, Shared>& shared) {
    std::array<Row, Own + Shared> rows{};
    std::copy(own.begin(), own.end(), rows.begin());
    std::copy(shared.begin(), shared.end(), rows.begin() + Own);
    return rows;
}

constexpr std::string_view PUB_WORDS = "pub";
constexpr std::string_view SUB_WORDS = "sub";

// Each source replaces the one before; check_pub refuses a second kind of source.
Applied apply_message(Pub& pub, std::string_view value) {
    pub.payload = MessageText{std::string(value)};
    return {};
}

Applied apply_file(Pub& pub, std::string_view value) {
    pub.payload = PayloadFile{std::string(value)};
    return {};
}

template <class Source>
Applied apply_source(Pub& pub, std::string_view) {
    // The option takes no value, so the second parameter is ignored; it is there to fit the
    // signature shared by the apply functions.
    pub.payload = Source{};
    return {};
}

Applied apply_pub_qos(Pub& pub, std::string_view value) {
    ZARVO_TRY_ASSIGN(qos, qos_of(value, "--qos", PUB_WORDS));
    pub.delivery.qos = qos;
    return {};
}

// The sub output a flag selects; check_sub refuses a second one.
template <class Output>
Applied apply_output(Sub& sub, std::string_view) {
    sub.output = Output{};
    return {};
}

Applied apply_count(Sub& sub, std::string_view value) {
    const auto count = parse_unsigned(value, std::numeric_limits<std::uint32_t>::max());
    // Text that is no number and values above 4294967295 both give "missing value for --count".
    // Zero is accepted here.
    if (!count) return unexpected(CliError::missing_value("--count"));
    sub.count = static_cast<std::uint32_t>(*count);
    return {};
}

Applied apply_sub_qos(Sub& sub, std::string_view value) {
    ZARVO_TRY_ASSIGN(qos, qos_of(value, "--qos", SUB_WORDS));
    sub.qos = qos;
    return {};
}

// A count whose bad value is reported with the command and the option as its context.
template <auto Field>
Applied apply_u64(std::string_view context, auto& command, std::string_view value) {
    const auto number = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
    if (!number) return unexpected(CliError::unexpected_argument(std::string(context), lossy_utf8(value)));
    command.*Field = *number;
    return {};
}

// Left without a body, so using it with anything but a pointer to a member fails to compile.
template <class T>
struct MemberOf;
// Splits a member pointer's type into class and field: for &Pub::loop, a bool Pub::*, Command is
// Pub. That is how the builders below infer the command from the field alone.
template <class Cmd, class Field>
struct MemberOf<Field Cmd::*> {
    using Command = Cmd;
};
template <auto Field>
using CommandOf = typename MemberOf<decltype(Field)>::Command;

template <auto Field>
constexpr Option<CommandOf<Field>> flag(std::string_view long_name, std::string_view short_name = {}) {
    // Field is a template argument, so the lambda needs no capture and each field gets its own
    // function. Repeating a flag changes nothing, and no value can turn it off again.
    return {long_name, short_name, false, [](CommandOf<Field>& command, std::string_view) -> Applied {
                command.*Field = true;
                return {};
            }};
}

// A value read as text: invalid UTF-8 becomes U+FFFD.
template <auto Field>
constexpr Option<CommandOf<Field>> text(std::string_view long_name, std::string_view short_name = {}) {
    return {long_name, short_name, true, [](CommandOf<Field>& command, std::string_view value) -> Applied {
                // The assignment fits both a plain string and an optional one; for an optional
                // field, an empty value still counts as given.
                command.*Field = lossy_utf8(value);
                return {};
            }};
}

// A value kept byte for byte: a path names exactly the file the user meant, a message is sent as given.
template <auto Field>
constexpr Option<CommandOf<Field>> bytes(std::string_view long_name, std::string_view short_name = {}) {
    return {long_name, short_name, true, [](CommandOf<Field>& command, std::string_view value) -> Applied {
                command.*Field = std::string(value);
                return {};
            }};
}

constexpr std::array<Option<Pub>, 16> PUB_OWN_OPTIONS{{
    bytes<&Pub::topic>("--topic", "-t"),
    {"--message", "-m", true, apply_message},
    // check_pub reads --loop, with the last --interval, once it knows the payload's source.
    {"--loop", "-l", false, [](Pub&, std::string_view) -> Applied { return {}; }},
    {"--interval", "-i", true, checked_value<interval_ms>},
    {"--file", "", true, apply_file},
    {"--stdin", "", false, apply_source<WholeStdin>},
    {"--stdin-lines", "", false, apply_source<StdinByLine>},
    {"--qos", "", true, apply_pub_qos},
    {"--retain", "", false,
     [](Pub& pub, std::string_view) -> Applied {
         pub.delivery.retain = true;
         return {};
     }},
    {"--rate", "", true, checked_value<stream_rate>},
    {"--user-property", "", true, apply_user_property},
    {"--message-expiry", "", true, apply_message_expiry},
    {"--content-type", "", true, apply_content_type},
    {"--response-topic", "", true, apply_response_topic},
    {"--correlation-data", "", true, apply_correlation_data},
    {"--payload-format", "", true, apply_payload_format},
}};
constexpr auto PUB_OPTIONS = spliced(PUB_OWN_OPTIONS, connection_options<Pub, PUB_WORDS>());
// --message is required unless another payload source is given: check_pub says so.
constexpr std::array<std::string_view, 2> PUB_REQUIRED{"--user", "--topic"};

// Once with a payload it has whole, again and again with --loop, or a stream of standard input's lines.
PubMode mode_of(const Pub& pub, std::span<const GivenOption> given) {
    if (std::holds_alternative<StdinByLine>(pub.payload)) {
        const auto rate = last_value(given, "--rate");
        return PubStream{rate ? std::optional{*stream_rate(*rate)} : std::nullopt};
    }
    if (!was_given(given, "--loop")) return PubOnce{};
    const auto interval = last_value(given, "--interval");
    return PubLoop{interval ? *interval_ms(*interval) : PubLoop{}.interval_ms};
}

// Exactly one payload source; a loop repeats a payload it has whole, which standard input is not.
Applied check_pub(Pub& pub, std::span<const GivenOption> given) {
    const Connection& connection = pub.connection;
    ZARVO_TRY(check_mqtt_strings(connection, pub.topic, PUB_WORDS));
    ZARVO_TRY(check_pub_mqtt5(pub, given));
    std::vector<std::string_view> sources;
    for (const std::string_view name : {"--message", "--file", "--stdin", "--stdin-lines"}) {
        if (was_given(given, name)) sources.push_back(name);
    }
    if (sources.empty()) return unexpected(CliError::missing_value("--message"));
    if (sources.size() > 1) {
        return unexpected(CliError::unexpected_argument(
            "pub", std::string(sources[1]) + ": only one of --message, --file, --stdin, --stdin-lines may be given"));
    }
    const bool from_stdin =
        std::holds_alternative<WholeStdin>(pub.payload) || std::holds_alternative<StdinByLine>(pub.payload);
    if (was_given(given, "--loop") && from_stdin) {
        return unexpected(CliError::unexpected_argument("pub", "--loop works only with --message or --file"));
    }
    // A single message has no pace, and a loop's connections each live for one message: a loop reconnects
    // by trying a failed cycle again.
    const bool by_line = std::holds_alternative<StdinByLine>(pub.payload);
    if (was_given(given, "--rate") && !by_line) {
        return unexpected(CliError::unexpected_argument("pub", "--rate works only with --stdin-lines"));
    }
    if (connection.reconnect && !by_line && !was_given(given, "--loop")) {
        return unexpected(CliError::unexpected_argument("pub", "--reconnect works only with --stdin-lines or --loop"));
    }
    // run_pub keeps the session of such a stream, to complete a QoS 2 exchange a cut left open.
    ZARVO_TRY(check_empty_client_id(connection, PUB_WORDS, by_line && connection.reconnect && pub.delivery.qos == 2));
    ZARVO_TRY(check_will(given, PUB_WORDS));
    pub.mode = mode_of(pub, given);
    return {};
}

template <RetainedChoice choice>
Applied apply_retained(Sub& sub, std::string_view) {
    // The choice is a template argument, so each flag has its own function to put in the table.
    // The later flag overwrites the earlier one, and check_sub then refuses the pair.
    sub.retained = choice;
    return {};
}

constexpr std::array<Option<Sub>, 14> SUB_OWN_OPTIONS{{
    bytes<&Sub::topic>("--topic", "-t"),
    {"--count", "-n", true, apply_count},
    {"--show-topic", "-v", false, apply_output<TopicLines>},
    {"--json", "", false, apply_output<JsonLines>},
    // check_sub reads the last --format, the one that holds.
    {"--format", "", true, [](Sub&, std::string_view) -> Applied { return {}; }},
    {"--raw-payload", "", false, apply_output<RawPayload>},
    {"--qos", "", true, apply_sub_qos},
    {"--wait", "", true, apply_wait},
    {"--no-retained", "", false, apply_retained<RetainedChoice::SkipRetained>},
    {"--retained-only", "", false, apply_retained<RetainedChoice::OnlyRetained>},
    flag<&Sub::remove_retained>("--remove-retained"),
    {"--no-local", "", false,
     [](Sub& sub, std::string_view) -> Applied {
         sub.subscribe_options.no_local = true;
         return {};
     }},
    {"--retain-as-published", "", false,
     [](Sub& sub, std::string_view) -> Applied {
         sub.subscribe_options.retain_as_published = true;
         return {};
     }},
    {"--retain-handling", "", true, apply_retain_handling},
}};
constexpr auto SUB_OPTIONS = spliced(SUB_OWN_OPTIONS, connection_options<Sub, SUB_WORDS>());

// The output options given, each once, in the order typed.
std::vector<std::string_view> outputs_given(std::span<const GivenOption> given) {
    std::vector<std::string_view> outputs;
    for (const auto& [name, value] : given) {
        const bool output = name == "--show-topic" || name == "--json" || name == "--format" || name == "--raw-payload";
        if (output && std::find(outputs.begin(), outputs.end(), name) == outputs.end()) outputs.push_back(name);
    }
    return outputs;
}

// The last --format is read here, once: a bad one is a usage error before anything connects. A JSON line
// holds the topic already; two output formats at once would be one too many, and the one typed second is
// named.
Applied check_sub_output(Sub& sub, std::span<const GivenOption> given) {
    std::optional<OutputLayout> layout;
    if (const auto format = last_value(given, "--format")) {
        auto parsed = parse_layout(std::string(*format));
        if (!parsed) return unexpected(CliError::unexpected_argument("sub", std::move(parsed).error()));
        layout = std::move(parsed).value();
    }
    const auto outputs = outputs_given(given);
    if (outputs.size() > 1) {
        const auto first = outputs[0];
        const auto second = outputs[1];
        if ((first == "--show-topic" && second == "--json") || (first == "--json" && second == "--show-topic")) {
            return unexpected(CliError::unexpected_argument(
                "sub", std::string(second) + " cannot be combined with " + std::string(first)));
        }
        return unexpected(CliError::unexpected_argument(
            "sub", std::string(second) + ": only one of --show-topic, --json, --format, --raw-payload may be given"));
    }
    if (layout) sub.output = std::move(*layout);
    return {};
}

Applied check_sub(Sub& sub, std::span<const GivenOption> given) {
    ZARVO_TRY(check_mqtt_strings(sub.connection, sub.topic, SUB_WORDS));
    ZARVO_TRY(check_sub_mqtt5(sub, given));
    ZARVO_TRY(check_sub_output(sub, given));
    if (was_given(given, "--no-retained") && was_given(given, "--retained-only")) {
        const auto first = std::find_if(given.begin(), given.end(), [](const GivenOption& typed) {
            return typed.name == "--no-retained" || typed.name == "--retained-only";
        });
        const std::string_view other = first->name == "--no-retained" ? "--retained-only" : "--no-retained";
        return unexpected(CliError::unexpected_argument(
            "sub", std::string(other) + ": only one of --no-retained, --retained-only may be given"));
    }
    ZARVO_TRY(check_empty_client_id(sub.connection, SUB_WORDS, false));
    // It would clear retained messages it never shows.
    if (was_given(given, "--no-retained") && was_given(given, "--remove-retained")) {
        return unexpected(
            CliError::unexpected_argument("sub", "--remove-retained cannot be combined with --no-retained"));
    }
    return check_will(given, SUB_WORDS);
}
constexpr std::array<std::string_view, 2> USER_AND_TOPIC{"--user", "--topic"};
constexpr std::array<std::string_view, 1> USER{"--user"};

constexpr std::string_view PROFILE_INIT_WORDS = "sandbox profile init";

// An empty one is no way back to the built-in host: init without --broker is, with --force.
Applied apply_broker(SandboxProfileInit& init, std::string_view value) {
    if (value.empty()) {
        return unexpected(
            CliError::unexpected_argument(std::string(PROFILE_INIT_WORDS),
                                          "--broker must not be empty; to go back to the built-in host, run "
                                          "sandbox profile init again without --broker and with --force"));
    }
    auto broker = parse_broker(value);
    if (!broker) {
        return unexpected(CliError::unexpected_argument(
            std::string(PROFILE_INIT_WORDS), "--broker '" + printable_text(value) + "': " + broker.error().message()));
    }
    init.connection.broker = std::move(broker).value();
    return {};
}

// Never empty, as on pub and sub; it implies TLS. init checks the file and stores it as an absolute path.
Applied apply_init_cafile(SandboxProfileInit& init, std::string_view value) {
    if (value.empty()) {
        return unexpected(CliError::unexpected_argument(std::string(PROFILE_INIT_WORDS), "--cafile must not be empty"));
    }
    init.connection.cafile = std::string(value);
    init.connection.tls = true;
    return {};
}

// As on pub and sub; stored only when given.
Applied apply_init_mqtt_version(SandboxProfileInit& init, std::string_view value) {
    const auto version = parse_mqtt_version(value);
    if (!version) {
        return unexpected(CliError::unexpected_argument(
            std::string(PROFILE_INIT_WORDS), "--mqtt-version " + printable_text(value) + ": expected 3.1.1 or 5"));
    }
    init.connection.mqtt_version = version;
    return {};
}

template <bool StoredConnection::*Field>
Applied set_stored(SandboxProfileInit& init, std::string_view) {
    init.connection.*Field = true;
    return {};
}

constexpr std::array<Option<SandboxProfileInit>, 9> PROFILE_INIT_OPTIONS{{
    text<&SandboxProfileInit::username>("--user"),
    bytes<&SandboxProfileInit::profile_root>("--profile-root"),
    text<&SandboxProfileInit::client_id>("--client-id"),
    flag<&SandboxProfileInit::force>("--force"),
    {"--broker", "", true, apply_broker},
    {"--tls", "", false, set_stored<&StoredConnection::tls>},
    {"--cafile", "", true, apply_init_cafile},
    {"--ws", "", false, set_stored<&StoredConnection::websocket>},
    {"--mqtt-version", "", true, apply_init_mqtt_version},
}};

constexpr std::array<Option<SandboxProfileCheck>, 2> PROFILE_CHECK_OPTIONS{{
    text<&SandboxProfileCheck::username>("--user"),
    bytes<&SandboxProfileCheck::profile_root>("--profile-root"),
}};

constexpr std::array<Option<SandboxProfileList>, 1> PROFILE_LIST_OPTIONS{{
    bytes<&SandboxProfileList::profile_root>("--profile-root"),
}};

// --topic has no short form here, so "-t" is an unknown option for this command although pub and
// sub accept it.
constexpr std::array<Option<SandboxTopicMap>, 4> TOPIC_MAP_OPTIONS{{
    text<&SandboxTopicMap::username>("--user"),
    text<&SandboxTopicMap::topic>("--topic"),
    flag<&SandboxTopicMap::raw>("--raw"),
    flag<&SandboxTopicMap::subscribe>("--subscribe"),
}};

constexpr std::array<Option<ConfigCheck>, 1> CONFIG_CHECK_OPTIONS{{
    bytes<&ConfigCheck::config_path>("--config"),
}};

// None of these is required, so a plain "doctor" runs with the defaults of the struct.
constexpr std::array<Option<Doctor>, 5> DOCTOR_OPTIONS{{
    bytes<&Doctor::config_path>("--config"),
    bytes<&Doctor::data_dir>("--data-dir"),
    bytes<&Doctor::log_dir>("--log-dir"),
    flag<&Doctor::skip_reachability>("--skip-reachability"),
    {"--connect-timeout-ms", "", true,
     [](Doctor& doctor, std::string_view value) {
         // The option's name is part of the context because apply_u64 reports only the bad value:
         // "unexpected argument for doctor --connect-timeout-ms: abc".
         return apply_u64<&Doctor::connect_timeout_ms>("doctor --connect-timeout-ms", doctor, value);
     }},
}};

// Without --tail the struct's default of 50 stays; the option accepts any unsigned 64-bit number,
// 0 included.
constexpr std::array<Option<Logs>, 3> LOGS_OPTIONS{{
    bytes<&Logs::log_file>("--log-file"),
    {"--tail", "", true,
     [](Logs& logs, std::string_view value) { return apply_u64<&Logs::tail>("logs --tail", logs, value); }},
    flag<&Logs::follow>("--follow", "-f"),
}};

constexpr std::array<std::string_view, 2> HELP_ALIASES{"--help", "-h"};
// Aliases are compared with the command words, so "-v" means version only in the command's place;
// after "sub" the same "-v" is read from SUB_OPTIONS as --show-topic.
constexpr std::array<std::string_view, 2> VERSION_ALIASES{"--version", "-v"};

}  // namespace

// The order here is the order of the words in the vocabulary; the parser needs none.
constinit const CommandTable COMMAND_TABLE{
    CommandEntry<Pub>{PUB_WORDS, {}, PUB_OPTIONS, PUB_REQUIRED, run_pub, check_pub},
    CommandEntry<Sub>{SUB_WORDS, {}, SUB_OPTIONS, USER_AND_TOPIC, run_sub, check_sub},
    CommandEntry<SandboxProfileInit>{PROFILE_INIT_WORDS, {}, PROFILE_INIT_OPTIONS, USER, run_sandbox_profile_init},
    CommandEntry<SandboxProfileCheck>{
        "sandbox profile check", {}, PROFILE_CHECK_OPTIONS, USER, run_sandbox_profile_check},
    CommandEntry<SandboxProfileList>{"sandbox profile list", {}, PROFILE_LIST_OPTIONS, {}, run_sandbox_profile_list},
    CommandEntry<SandboxTopicMap>{"sandbox topic map", {}, TOPIC_MAP_OPTIONS, USER_AND_TOPIC, run_sandbox_topic_map},
    CommandEntry<ConfigCheck>{"config check", {}, CONFIG_CHECK_OPTIONS, {}, run_config_check},
    CommandEntry<Doctor>{"doctor", {}, DOCTOR_OPTIONS, {}, run_doctor},
    CommandEntry<Logs>{"logs", {}, LOGS_OPTIONS, {}, run_logs},
    CommandEntry<Service>{"service", {}, {}, {}, run_service},
    CommandEntry<Firewall>{"firewall", {}, {}, {}, run_firewall},
    CommandEntry<Version>{"version", VERSION_ALIASES, {}, {}, run_version},
    CommandEntry<Help>{"help", HELP_ALIASES, {}, {}, run_help},
};

}  // namespace zarvo

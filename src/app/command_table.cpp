#include "app/command_table.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "base/utf8.h"
#include "mqtt/topic_rules.h"
#include "sandbox/exchange.h"

namespace {

using Applied = Result<void, CliError>;

// One optional '+' and one or more ASCII digits, no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view value, std::uint64_t max) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (max - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

bool is_float_word(std::string_view word) {
    const std::string lowered = lower_ascii(word);
    return lowered == "inf" || lowered == "infinity" || lowered == "nan";
}

// Decimal notation with optional sign, fraction and exponent, or inf/infinity/nan in any case.
bool is_decimal_number(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (is_float_word(text.substr(i))) return true;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

// std::round for the non-negative values here, kept out of libm: loading libm costs every start.
double round_half_away(double value) {
    constexpr double first_without_fraction = 4503599627370496.0;  // 2^52
    if (!(value < first_without_fraction)) return value;
    const double whole = static_cast<double>(static_cast<std::uint64_t>(value));
    return value - whole >= 0.5 ? whole + 1.0 : whole;
}

Applied apply_interval(Pub& pub, std::string_view raw) {
    const std::string value = lossy_utf8(raw);
    if (!is_decimal_number(value)) {
        return unexpected(CliError::unexpected_argument("pub", "--interval " + value + ": expected a number"));
    }
    // strtod gives infinity for values beyond a double, as intended.
    const double seconds = std::strtod(value.c_str(), nullptr);
    if (!(seconds >= 1.0 / SANDBOX_MAX_MESSAGES_PER_S)) {
        return unexpected(
            CliError::unexpected_argument("pub", "--interval must be at least 0.1 (broker limit: 10 msg/s)"));
    }
    const double millis = round_half_away(seconds * 1000.0);
    constexpr double limit = 18446744073709551616.0;  // 2^64
    pub.interval_ms = millis >= limit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(millis);
    return {};
}

// A number of seconds as --interval reads it, rounded to milliseconds; beyond 2^64 ms it is the largest.
std::optional<std::uint64_t> seconds_to_ms(const std::string& value) {
    if (!is_decimal_number(value)) return std::nullopt;
    const double seconds = std::strtod(value.c_str(), nullptr);
    if (!(seconds >= 0.001)) return 0;
    const double millis = round_half_away(seconds * 1000.0);
    constexpr double limit = 18446744073709551616.0;  // 2^64
    return millis >= limit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(millis);
}

Applied apply_wait(Sub& sub, std::string_view raw) {
    const std::string value = lossy_utf8(raw);
    const auto millis = seconds_to_ms(value);
    if (!millis) return unexpected(CliError::unexpected_argument("sub", "--wait " + value + ": expected a number"));
    if (*millis == 0) return unexpected(CliError::unexpected_argument("sub", "--wait must be at least 0.001"));
    sub.wait_ms = *millis;
    return {};
}

// Messages a second: a finite decimal above 0.
Applied apply_rate(Pub& pub, std::string_view raw) {
    const std::string value = lossy_utf8(raw);
    const double rate = is_decimal_number(value) ? std::strtod(value.c_str(), nullptr) : 0.0;
    // nan and inf are spelled like numbers but pace nothing; beyond a double, strtod gives inf too.
    if (!is_decimal_number(value) || rate != rate || rate - rate != 0.0) {
        return unexpected(CliError::unexpected_argument("pub", "--rate " + value + ": expected a number"));
    }
    if (!(rate > 0.0)) return unexpected(CliError::unexpected_argument("pub", "--rate must be above 0"));
    pub.rate = rate;
    pub.rate_text = value;
    return {};
}

template <class Cmd>
constexpr std::string_view context_of() {
    return std::is_same_v<Cmd, Pub> ? "pub" : "sub";
}

// QoS 0, 1 or 2, written as that one digit.
std::optional<std::uint8_t> qos_digit(std::string_view value) {
    if (value.size() != 1 || value[0] < '0' || value[0] > '2') return std::nullopt;
    return static_cast<std::uint8_t>(value[0] - '0');
}

template <class Cmd>
Applied apply_qos(Cmd& command, std::string_view value) {
    const auto qos = qos_digit(value);
    if (!qos) {
        return unexpected(CliError::unexpected_argument(std::string(context_of<Cmd>()),
                                                        "--qos " + lossy_utf8(value) + ": expected 0, 1 or 2"));
    }
    command.qos = *qos;
    return {};
}

template <class Cmd>
Applied apply_will_qos(Cmd& command, std::string_view value) {
    const auto qos = qos_digit(value);
    if (!qos) {
        return unexpected(CliError::unexpected_argument(std::string(context_of<Cmd>()),
                                                        "--will-qos " + lossy_utf8(value) + ": expected 0, 1 or 2"));
    }
    command.will_qos = *qos;
    return {};
}

// Seconds between pings: 0 (none) to the 16-bit field's largest.
template <class Cmd>
Applied apply_keepalive(Cmd& command, std::string_view value) {
    const auto seconds = parse_unsigned(value, std::numeric_limits<std::uint16_t>::max());
    if (!seconds) {
        return unexpected(CliError::unexpected_argument(std::string(context_of<Cmd>()),
                                                        "--keepalive " + lossy_utf8(value) + ": expected 0 to 65535"));
    }
    command.keepalive_s = static_cast<std::uint16_t>(*seconds);
    return {};
}

// The will's other parts mean nothing without its topic.
template <class Cmd>
Applied check_will(const Cmd& command) {
    if (command.will_topic) return {};
    const std::pair<bool, std::string_view> parts[] = {
        {command.will_message.has_value(), "--will-message"},
        {command.will_qos.has_value(), "--will-qos"},
        {command.will_retain, "--will-retain"},
    };
    for (const auto& [present, name] : parts) {
        if (present) {
            return unexpected(CliError::unexpected_argument(std::string(context_of<Cmd>()),
                                                            std::string(name) + " needs --will-topic"));
        }
    }
    return {};
}

// "U+001B": the code point in hexadecimal, four digits at least.
std::string code_point_name(char32_t point) {
    static constexpr std::string_view digits = "0123456789ABCDEF";
    std::string hex;
    for (; point != 0 || hex.size() < 4; point >>= 4) hex.insert(hex.begin(), digits[point & 0xF]);
    return "U+" + hex;
}

// A client id, topic or will topic goes to the broker as an MQTT string. One that is not UTF-8 would reach
// it changed (two ids as one, a will on another topic); one holding a control character or a non-character
// the broker refuses by dropping the connection, which a reconnecting command would take for a network
// fault and try forever.
template <class Cmd>
Applied check_mqtt_string(std::string_view name, std::string_view value) {
    const auto refused = [&](const std::string& why) {
        const std::string argument = std::string(name) + " '" + printable_text(value) + "': " + why;
        return unexpected(CliError::unexpected_argument(std::string(context_of<Cmd>()), argument));
    };
    if (!is_valid_utf8(value)) return refused("not UTF-8");
    const auto point = zarvo::mqtt::discouraged_code_point(value);
    if (!point) return {};
    const std::string_view what = *point <= 0x9F ? "the control character " : "the non-character ";
    return refused("holds " + std::string(what) + code_point_name(*point) + ", which the broker refuses");
}

template <class Cmd>
Applied check_mqtt_strings(const Cmd& command) {
    TRY(check_mqtt_string<Cmd>("--topic", command.topic));
    if (command.client_id) TRY(check_mqtt_string<Cmd>("--client-id", *command.client_id));
    if (command.will_topic) TRY(check_mqtt_string<Cmd>("--will-topic", *command.will_topic));
    return {};
}

// A zero-length client id asks the broker to make one up for a clean session; with the session kept, it
// refuses the CONNECT (BadClientId).
template <class Cmd>
Applied check_empty_client_id(const Cmd& command, bool keeps_session_to_resume) {
    if (!command.client_id || !command.client_id->empty()) return {};
    const std::string context(context_of<Cmd>());
    if (command.session) {
        return unexpected(CliError::unexpected_argument(
            context, "--client-id '' with --session: a broker keeps no session for an empty client id"));
    }
    if (keeps_session_to_resume) {
        return unexpected(CliError::unexpected_argument(
            context, "--client-id '' with --reconnect at --qos 2: a QoS 2 stream that reconnects keeps its "
                     "session, and a broker keeps none for an empty client id"));
    }
    return {};
}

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
    pub.payload = Source{};
    return {};
}

// The sub output a flag selects; check_sub refuses a second one.
template <class Output>
Applied apply_output(Sub& sub, std::string_view) {
    sub.output = Output{};
    return {};
}

// Kept as typed: check_sub reads the last one given, the one that holds.
Applied apply_format(Sub& sub, std::string_view value) {
    sub.format = std::string(value);
    return {};
}

bool was_given(std::span<const std::string_view> given, std::string_view name) {
    return std::find(given.begin(), given.end(), name) != given.end();
}

Applied apply_count(Sub& sub, std::string_view value) {
    const auto count = parse_unsigned(value, std::numeric_limits<std::uint32_t>::max());
    if (!count) return unexpected(CliError::missing_value("--count"));
    sub.count = static_cast<std::uint32_t>(*count);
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

template <class T>
struct MemberOf;
template <class Cmd, class Field>
struct MemberOf<Field Cmd::*> {
    using Command = Cmd;
};
template <auto Field>
using CommandOf = typename MemberOf<decltype(Field)>::Command;

template <auto Field>
constexpr Option<CommandOf<Field>> flag(std::string_view long_name, std::string_view short_name = {}) {
    return {long_name, short_name, false, [](CommandOf<Field>& command, std::string_view) -> Applied {
                command.*Field = true;
                return {};
            }};
}

// A value read as text: invalid UTF-8 becomes U+FFFD.
template <auto Field>
constexpr Option<CommandOf<Field>> text(std::string_view long_name, std::string_view short_name = {}) {
    return {long_name, short_name, true, [](CommandOf<Field>& command, std::string_view value) -> Applied {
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

// A CA file kept byte for byte like any path, but never empty: an unset variable in a script would
// otherwise widen the trust to the system's store.
template <auto Field>
constexpr Option<CommandOf<Field>> ca_file(std::string_view long_name) {
    return {
        long_name, {}, true, [](CommandOf<Field>& command, std::string_view value) -> Applied {
            using Cmd = CommandOf<Field>;
            constexpr std::string_view context = std::is_same_v<Cmd, Pub> ? "pub" : "sub";
            if (value.empty()) {
                return unexpected(CliError::unexpected_argument(std::string(context), "--cafile must not be empty"));
            }
            command.*Field = std::string(value);
            return {};
        }};
}

constexpr std::array<Option<Pub>, 25> PUB_OPTIONS{{
    text<&Pub::username>("--user"),
    bytes<&Pub::topic>("--topic", "-t"),
    {"--message", "-m", true, apply_message},
    flag<&Pub::loop>("--loop", "-l"),
    {"--interval", "-i", true, apply_interval},
    flag<&Pub::raw>("--raw"),
    bytes<&Pub::profile_root>("--profile-root"),
    flag<&Pub::tls>("--tls"),
    flag<&Pub::ws>("--ws"),
    ca_file<&Pub::cafile>("--cafile"),
    bytes<&Pub::client_id>("--client-id"),
    {"--file", "", true, apply_file},
    {"--stdin", "", false, apply_source<WholeStdin>},
    {"--stdin-lines", "", false, apply_source<StdinByLine>},
    {"--qos", "", true, apply_qos<Pub>},
    flag<&Pub::retain>("--retain"),
    flag<&Pub::debug>("--debug"),
    {"--rate", "", true, apply_rate},
    flag<&Pub::reconnect>("--reconnect"),
    flag<&Pub::session>("--session"),
    {"--keepalive", "", true, apply_keepalive<Pub>},
    bytes<&Pub::will_topic>("--will-topic"),
    bytes<&Pub::will_message>("--will-message"),
    {"--will-qos", "", true, apply_will_qos<Pub>},
    flag<&Pub::will_retain>("--will-retain"),
}};
// --message is required unless another payload source is given: check_pub says so.
constexpr std::array<std::string_view, 2> PUB_REQUIRED{"--user", "--topic"};

// Exactly one payload source; a loop repeats a payload it has whole, which standard input is not.
Applied check_pub(Pub& pub, std::span<const std::string_view> given) {
    TRY(check_mqtt_strings(pub));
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
    if (pub.loop && from_stdin) {
        return unexpected(CliError::unexpected_argument("pub", "--loop works only with --message or --file"));
    }
    // A single message has no pace, and a loop's connections each live for one message.
    const bool by_line = std::holds_alternative<StdinByLine>(pub.payload);
    if (pub.rate && !by_line) {
        return unexpected(CliError::unexpected_argument("pub", "--rate works only with --stdin-lines"));
    }
    if (pub.reconnect && !by_line) {
        return unexpected(CliError::unexpected_argument("pub", "--reconnect works only with --stdin-lines"));
    }
    // run_pub keeps the session of such a stream, to complete a QoS 2 exchange a cut left open.
    TRY(check_empty_client_id(pub, by_line && pub.reconnect && pub.qos == 2));
    return check_will(pub);
}

template <RetainedChoice choice>
Applied apply_retained(Sub& sub, std::string_view) {
    sub.retained = choice;
    return {};
}

constexpr std::array<Option<Sub>, 26> SUB_OPTIONS{{
    text<&Sub::username>("--user"),
    bytes<&Sub::topic>("--topic", "-t"),
    {"--count", "-n", true, apply_count},
    flag<&Sub::raw>("--raw"),
    bytes<&Sub::profile_root>("--profile-root"),
    flag<&Sub::tls>("--tls"),
    flag<&Sub::ws>("--ws"),
    ca_file<&Sub::cafile>("--cafile"),
    {"--show-topic", "-v", false, apply_output<TopicLines>},
    {"--json", "", false, apply_output<JsonLines>},
    {"--format", "", true, apply_format},
    {"--raw-payload", "", false, apply_output<RawPayload>},
    bytes<&Sub::client_id>("--client-id"),
    {"--qos", "", true, apply_qos<Sub>},
    {"--wait", "", true, apply_wait},
    {"--no-retained", "", false, apply_retained<RetainedChoice::SkipRetained>},
    {"--retained-only", "", false, apply_retained<RetainedChoice::OnlyRetained>},
    flag<&Sub::remove_retained>("--remove-retained"),
    flag<&Sub::debug>("--debug"),
    flag<&Sub::reconnect>("--reconnect"),
    flag<&Sub::session>("--session"),
    {"--keepalive", "", true, apply_keepalive<Sub>},
    bytes<&Sub::will_topic>("--will-topic"),
    bytes<&Sub::will_message>("--will-message"),
    {"--will-qos", "", true, apply_will_qos<Sub>},
    flag<&Sub::will_retain>("--will-retain"),
}};

// The output options given, each once, in the order typed.
std::vector<std::string_view> outputs_given(std::span<const std::string_view> given) {
    std::vector<std::string_view> outputs;
    for (const std::string_view name : given) {
        const bool output =
            name == "--show-topic" || name == "--json" || name == "--format" || name == "--raw-payload";
        if (output && !was_given(outputs, name)) outputs.push_back(name);
    }
    return outputs;
}

// The last --format is read here, once: a bad one is a usage error before anything connects. A JSON line
// holds the topic already; two output formats at once would be one too many, and the one typed second is
// named.
Applied check_sub(Sub& sub, std::span<const std::string_view> given) {
    TRY(check_mqtt_strings(sub));
    std::optional<OutputLayout> layout;
    if (sub.format) {
        auto parsed = parse_layout(*sub.format);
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
            "sub",
            std::string(second) + ": only one of --show-topic, --json, --format, --raw-payload may be given"));
    }
    if (layout) sub.output = std::move(*layout);
    if (was_given(given, "--no-retained") && was_given(given, "--retained-only")) {
        const auto second = std::find_if(given.begin(), given.end(), [](std::string_view name) {
            return name == "--no-retained" || name == "--retained-only";
        });
        const std::string_view other = *second == "--no-retained" ? "--retained-only" : "--no-retained";
        return unexpected(CliError::unexpected_argument(
            "sub", std::string(other) + ": only one of --no-retained, --retained-only may be given"));
    }
    TRY(check_empty_client_id(sub, false));
    // It would clear retained messages it never shows.
    if (was_given(given, "--no-retained") && was_given(given, "--remove-retained")) {
        return unexpected(
            CliError::unexpected_argument("sub", "--remove-retained cannot be combined with --no-retained"));
    }
    return check_will(sub);
}
constexpr std::array<std::string_view, 2> USER_AND_TOPIC{"--user", "--topic"};
constexpr std::array<std::string_view, 1> USER{"--user"};

constexpr std::array<Option<SandboxProfileInit>, 4> PROFILE_INIT_OPTIONS{{
    text<&SandboxProfileInit::username>("--user"),
    bytes<&SandboxProfileInit::profile_root>("--profile-root"),
    text<&SandboxProfileInit::client_id>("--client-id"),
    flag<&SandboxProfileInit::force>("--force"),
}};

constexpr std::array<Option<SandboxProfileCheck>, 2> PROFILE_CHECK_OPTIONS{{
    text<&SandboxProfileCheck::username>("--user"),
    bytes<&SandboxProfileCheck::profile_root>("--profile-root"),
}};

constexpr std::array<Option<SandboxProfileList>, 1> PROFILE_LIST_OPTIONS{{
    bytes<&SandboxProfileList::profile_root>("--profile-root"),
}};

constexpr std::array<Option<SandboxTopicMap>, 4> TOPIC_MAP_OPTIONS{{
    text<&SandboxTopicMap::username>("--user"),
    text<&SandboxTopicMap::topic>("--topic"),
    flag<&SandboxTopicMap::raw>("--raw"),
    flag<&SandboxTopicMap::subscribe>("--subscribe"),
}};

constexpr std::array<Option<ConfigCheck>, 1> CONFIG_CHECK_OPTIONS{{
    bytes<&ConfigCheck::config_path>("--config"),
}};

constexpr std::array<Option<Doctor>, 5> DOCTOR_OPTIONS{{
    bytes<&Doctor::config_path>("--config"),
    bytes<&Doctor::data_dir>("--data-dir"),
    bytes<&Doctor::log_dir>("--log-dir"),
    flag<&Doctor::skip_reachability>("--skip-reachability"),
    {"--connect-timeout-ms", "", true,
     [](Doctor& doctor, std::string_view value) {
         return apply_u64<&Doctor::connect_timeout_ms>("doctor --connect-timeout-ms", doctor, value);
     }},
}};

constexpr std::array<Option<Logs>, 3> LOGS_OPTIONS{{
    bytes<&Logs::log_file>("--log-file"),
    {"--tail", "", true,
     [](Logs& logs, std::string_view value) { return apply_u64<&Logs::tail>("logs --tail", logs, value); }},
    flag<&Logs::follow>("--follow", "-f"),
}};

constexpr std::array<std::string_view, 2> HELP_ALIASES{"--help", "-h"};
constexpr std::array<std::string_view, 2> VERSION_ALIASES{"--version", "-v"};

}  // namespace

// The order here is the order of the words in the vocabulary; the parser needs none.
constinit const CommandTable COMMAND_TABLE{
    CommandEntry<Pub>{"pub", {}, PUB_OPTIONS, PUB_REQUIRED, run_pub, check_pub},
    CommandEntry<Sub>{"sub", {}, SUB_OPTIONS, USER_AND_TOPIC, run_sub, check_sub},
    CommandEntry<SandboxProfileInit>{"sandbox profile init", {}, PROFILE_INIT_OPTIONS, USER, run_sandbox_profile_init},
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

/*
 * Turns the process's arguments into one Command or one CliError, reading them left to right
 * through a single shared cursor. The first word picks a command, further words narrow it down,
 * and commands with options pass the rest to a common loop driven by a table of names and
 * callbacks that write into the command being built. Texts that may be required wait in a draft,
 * so their absence can be checked once the loop is done. The first problem met ends parsing. The
 * same tables feed the vocabulary, so a command's options are named in one place.
 */
#include "cli.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>

#include "os_text.h"

namespace {

using Failure = std::optional<CliError>;

// These builders keep the two text slots of CliError straight: context is what message() names
// first, argument the offending part, left empty for the kinds whose message does not print it.
CliError unknown_command(std::string name) { return {CliError::Kind::UnknownCommand, std::move(name), {}}; }
CliError unexpected_argument(std::string context, std::string argument) {
    return {CliError::Kind::UnexpectedArgument, std::move(context), std::move(argument)};
}
CliError missing_subcommand(std::string context) { return {CliError::Kind::MissingSubcommand, std::move(context), {}}; }
CliError missing_value(std::string option) { return {CliError::Kind::MissingValue, std::move(option), {}}; }
CliError unknown_option(std::string context, std::string option) {
    return {CliError::Kind::UnknownOption, std::move(context), std::move(option)};
}

// Command, sub- and action words are matched case-insensitively, ASCII letters only.
std::string lower_ascii(std::string_view word) {
    // A plain range test keeps the locale out of it, and bytes of multi-byte characters pass
    // through unchanged: "PUB" becomes "pub", a non-ASCII capital stays as it is.
    std::string lowered(word);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// The arguments as the process got them, consumed left to right at most once: as text, bytes that are
// not UTF-8 replaced, or as the exact bytes where those are what the user names (paths, a payload).
class Arguments {
public:
    // Keeps a reference, not a copy, so the list must outlive this object.
    explicit Arguments(const std::vector<std::string>& list) : list_(list) {}
    // Moves the same cursor as take(), so the caller must choose the form before consuming: an
    // argument read as text cannot be read again as bytes. Past the end both return nullopt
    // however often they are called.
    std::optional<std::string> take_bytes() {
        if (next_ >= list_.size()) return std::nullopt;
        return list_[next_++];
    }
    std::optional<std::string> take() {
        if (next_ >= list_.size()) return std::nullopt;
        return lossy_utf8(list_[next_++]);
    }

private:
    const std::vector<std::string>& list_;
    std::size_t next_ = 0;
};

// What an option takes after its name: nothing (a flag), a text, or the argument's exact bytes.
enum class Takes { Nothing, Text, Bytes };

// One option of a command's loop; a flag's `apply` receives an empty value.
struct OptionSpec {
    // Both names are views and must refer to text that outlives the spec; the tables here use
    // string literals. An empty short_name means the option has none.
    std::string_view long_name;
    std::string_view short_name;
    Takes takes;
    // A returned failure stops the loop, nullopt lets it go on. The value may be moved from, since
    // the loop does not read it afterwards.
    std::function<Failure(std::string&)> apply;
};

// The callback holds a reference to the target, so the target must outlive the spec and must not
// move while the spec is in use.
OptionSpec flag(std::string_view long_name, std::string_view short_name, bool& target) {
    return {long_name, short_name, Takes::Nothing, [&target](std::string&) -> Failure {
                target = true;
                return std::nullopt;
            }};
}

// Field needs only to be assignable from std::string. The targets here are optionals, so storing a
// value also marks the option as given, even when the value is empty. A repeated option
// overwrites: `-t a -t b` leaves b.
template <class Field>
OptionSpec stored(std::string_view long_name, std::string_view short_name, Takes takes, Field& target) {
    return {long_name, short_name, takes, [&target](std::string& value) -> Failure {
                target = std::move(value);
                return std::nullopt;
            }};
}

template <class Field>
OptionSpec text(std::string_view long_name, std::string_view short_name, Field& target) {
    return stored(long_name, short_name, Takes::Text, target);
}

// A path or a payload: what the program touches or sends must be what the user gave, byte for byte.
template <class Field>
OptionSpec bytes(std::string_view long_name, std::string_view short_name, Field& target) {
    return stored(long_name, short_name, Takes::Bytes, target);
}

// One optional '+' and one or more ASCII digits, no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view value, std::uint64_t max) {
    // Only one sign is dropped: "+7" gives 7, "+" is left empty and refused, and "++7" fails on
    // the second '+' in the digit test.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so number * 10 + digit can neither wrap nor pass max. With max
        // 4294967295 and number 429496729, digit 5 gives (max - 5) / 10 = 429496729 and is
        // accepted; digit 6 gives 429496728 and is refused. The subtraction needs max to be at
        // least 9.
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
    // Advances the shared position over a run of digits and returns its length, so callers can
    // tell an empty run from a present one.
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Tested right after the sign and against the whole remainder, so "-inf" matches while "info"
    // falls through and fails for want of digits.
    if (is_float_word(text.substr(i))) return true;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // Digits may stand on either side of the point, but not on neither: "5." and ".5" pass, "."
    // does not.
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        // An exponent mark needs digits of its own, so "1e" and "1e+" are refused.
        if (digits() == 0) return false;
    }
    // Anything left over makes the text invalid: in "1.5s" the position stops at 3 while the size
    // is 4.
    return i == text.size();
}

// std::round for the non-negative values here, kept out of libm: loading libm costs every start.
double round_half_away(double value) {
    constexpr double first_without_fraction = 4503599627370496.0;  // 2^52
    // From 2^52 on, a double has no fraction bits, so there is nothing to round. The negated
    // comparison also sends infinity and NaN out here, before the integer cast below, which would
    // be undefined for them.
    if (!(value < first_without_fraction)) return value;
    // The cast truncates, leaving the fraction as the difference: 1234.5 gives whole 1234 and a
    // rest of 0.5, hence 1235.
    const double whole = static_cast<double>(static_cast<std::uint64_t>(value));
    return value - whole >= 0.5 ? whole + 1.0 : whole;
}

Failure parse_interval(const std::string& value, std::uint64_t& interval_ms) {
    // This check comes first because strtod alone is more lenient: it skips leading blanks, takes
    // hexadecimal and stops quietly at trailing text, so "2s" would count as 2.
    if (!is_decimal_number(value)) return unexpected_argument("pub", "--interval " + value + ": expected a number");
    // strtod gives infinity for values beyond a double, as intended.
    const double seconds = std::strtod(value.c_str(), nullptr);
    // Written as a negation so that NaN, for which every ordering comparison is false, is refused
    // along with negative and too small values.
    if (!(seconds >= 0.1)) return unexpected_argument("pub", "--interval must be at least 0.1 (broker limit: 10 msg/s)");
    const double millis = round_half_away(seconds * 1000.0);
    constexpr double limit = 18446744073709551616.0;  // 2^64
    // Converting a double of 2^64 or more to uint64_t is undefined, so such values, infinity
    // included, are capped at the largest integer first. The limit is 2^64 because 2^64 - 1 has no
    // exact double.
    interval_ms = millis >= limit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(millis);
    return std::nullopt;
}

// The loop every command with options shares.
Failure run_option_loop(Arguments& args, const std::string& context, const std::vector<OptionSpec>& table) {
    // Option names are read as text and compared exactly, case included, unlike command words. A
    // value must be the following argument: `--topic=a` matches no entry and is reported as an
    // unknown option.
    while (auto arg = args.take()) {
        const OptionSpec* match = nullptr;
        for (const auto& option : table) {
            if (*arg == option.long_name || (!option.short_name.empty() && *arg == option.short_name)) match = &option;
        }
        if (!match) {
            // A leading '-' only decides which error is reported. A bare word or an empty argument
            // is an unexpected argument, as no command with options takes positional ones.
            if (!arg->empty() && arg->front() == '-') return unknown_option(context, *arg);
            return unexpected_argument(context, *arg);
        }
        std::string value;
        if (match->takes != Takes::Nothing) {
            // The next argument is taken whatever it looks like, so `--message --loop` sends the
            // text "--loop" and leaves looping off. The option reports a missing value only when
            // the list has ended.
            auto next = match->takes == Takes::Bytes ? args.take_bytes() : args.take();
            if (!next) return missing_value(std::string(match->long_name));
            value = std::move(*next);
        }
        // Options are applied as they are met, so a bad value is reported before any mistake
        // further right.
        if (auto failure = match->apply(value)) return failure;
    }
    return std::nullopt;
}

// Text fields are gathered as optionals so that an absent required option can be told apart.
struct Draft {
    std::optional<std::string> username, topic, message;

    // Every name other than --user and --topic falls through to message, so a command's required
    // list may hold just these two and --message.
    const std::optional<std::string>& field(std::string_view long_name) const {
        if (long_name == "--user") return username;
        return long_name == "--topic" ? topic : message;
    }
    // Moves the gathered texts into the command fields of the same name.
    template <class Cmd>
    void move_into(Cmd& command) {
        // Each line compiles to nothing for a command without that member, which lets one Draft
        // serve all of them. An absent text becomes an empty string, so required options have to
        // be checked before this call, after which the two cases look alike.
        if constexpr (requires { command.username; }) command.username = std::move(username).value_or("");
        if constexpr (requires { command.topic; }) command.topic = std::move(topic).value_or("");
        if constexpr (requires { command.message; }) command.message = std::move(message).value_or("");
    }
};

// The callbacks refer into both arguments, so the command and the draft must stay alive and in
// place until the table is no longer used. The other table builders follow the same rule.
std::vector<OptionSpec> pub_options(Pub& pub, Draft& draft) {
    return {
        text("--user", "", draft.username),
        text("--topic", "-t", draft.topic),
        bytes("--message", "-m", draft.message),
        flag("--loop", "-l", pub.loop),
        {"--interval", "-i", Takes::Text,
         [&pub](std::string& value) { return parse_interval(value, pub.interval_ms); }},
        flag("--raw", "", pub.raw),
        bytes("--profile-root", "", pub.profile_root),
    };
}

std::vector<OptionSpec> sub_options(Sub& sub, Draft& draft) {
    return {
        text("--user", "", draft.username),
        text("--topic", "-t", draft.topic),
        {"--count", "-n", Takes::Text,
         [&sub](std::string& value) -> Failure {
             // The limit is that of the 32-bit target, which makes the narrowing cast below
             // lossless. Zero is accepted.
             const auto count = parse_unsigned(value, std::numeric_limits<std::uint32_t>::max());
             // A malformed or too large count gives the same error as an absent one: `-n abc`
             // reports "missing value for --count".
             if (!count) return missing_value("--count");
             sub.count = static_cast<std::uint32_t>(*count);
             return std::nullopt;
         }},
        flag("--raw", "", sub.raw),
        bytes("--profile-root", "", sub.profile_root),
    };
}

std::vector<OptionSpec> profile_init_options(SandboxProfileInit& init, Draft& draft) {
    return {
        text("--user", "", draft.username),
        bytes("--profile-root", "", init.profile_root),
        text("--client-id", "", init.client_id),
        flag("--force", "", init.force),
    };
}

std::vector<OptionSpec> profile_check_options(SandboxProfileCheck& check, Draft& draft) {
    return {
        text("--user", "", draft.username),
        bytes("--profile-root", "", check.profile_root),
    };
}

std::vector<OptionSpec> topic_map_options(SandboxTopicMap& map, Draft& draft) {
    return {
        text("--user", "", draft.username),
        text("--topic", "", draft.topic),
        flag("--raw", "", map.raw),
        flag("--subscribe", "", map.subscribe),
    };
}

// Takes a draft it does not use because parse_command expects one signature from every table
// builder.
std::vector<OptionSpec> config_check_options(ConfigCheck& check, Draft&) {
    return {bytes("--config", "", check.config_path)};
}

// A numeric option whose bad value is reported with the option in the context.
OptionSpec u64_option(std::string_view long_name, std::string context, std::uint64_t& target) {
    // The callback owns its context string, as it runs after this function has returned. A bad
    // value such as `--tail x` reads "unexpected argument for logs --tail: x".
    return {long_name, "", Takes::Text, [context = std::move(context), &target](std::string& value) -> Failure {
                const auto number = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
                if (!number) return unexpected_argument(context, value);
                target = *number;
                return std::nullopt;
            }};
}

std::vector<OptionSpec> doctor_options(Doctor& doctor, Draft&) {
    return {
        bytes("--config", "", doctor.config_path),
        bytes("--data-dir", "", doctor.data_dir),
        bytes("--log-dir", "", doctor.log_dir),
        flag("--skip-reachability", "", doctor.skip_reachability),
        u64_option("--connect-timeout-ms", "doctor --connect-timeout-ms", doctor.connect_timeout_ms),
    };
}

std::vector<OptionSpec> logs_options(Logs& logs, Draft&) {
    return {
        bytes("--log-file", "", logs.log_file),
        u64_option("--tail", "logs --tail", logs.tail),
        flag("--follow", "-f", logs.follow),
    };
}

// A command's option loop, then its required options in order, then the defaults.
template <class Cmd>
Result<Command, CliError> parse_command(Arguments& args, const std::string& context,
                                        std::vector<OptionSpec> (*options_of)(Cmd&, Draft&),
                                        std::initializer_list<std::string_view> required = {}) {
    // Both objects are declared before the table is built and outlive it, as its callbacks write
    // into them. Members no option touches keep the defaults from the struct, such as interval_ms
    // = 1000.
    Cmd command;
    Draft draft;
    if (auto failure = run_option_loop(args, context, options_of(command, draft))) return unexpected(*failure);
    for (const auto name : required) {
        // Tests presence, not content: `--user ""` passes. The order of the list decides which gap
        // is named, so `pub` with no options at all reports --user.
        if (!draft.field(name)) return unexpected(missing_value(std::string(name)));
    }
    draft.move_into(command);
    return Command{std::move(command)};
}

Result<Command, CliError> parse_pub_command(Arguments& args) {
    return parse_command<Pub>(args, "pub", pub_options, {"--user", "--topic", "--message"});
}

Result<Command, CliError> parse_sub_command(Arguments& args) {
    return parse_command<Sub>(args, "sub", sub_options, {"--user", "--topic"});
}

Result<Command, CliError> parse_sandbox_topic_command(Arguments& args) {
    return parse_command<SandboxTopicMap>(args, "sandbox topic map", topic_map_options, {"--user", "--topic"});
}

Result<Command, CliError> parse_sandbox_profile_command(Arguments& args, const std::string& word) {
    // The word has already passed sub_word, which lets through only "init" and "check", so
    // whatever is not "init" is "check".
    if (word == "init") return parse_command<SandboxProfileInit>(args, "sandbox profile init", profile_init_options, {"--user"});
    return parse_command<SandboxProfileCheck>(args, "sandbox profile check", profile_check_options, {"--user"});
}

// Takes the next word of a multi-word command, lower-cased, or reports which is missing or unknown.
Result<std::string, CliError> sub_word(Arguments& args, const std::string& parent,
                                       std::initializer_list<std::string_view> accepted) {
    const auto next = args.take();
    if (!next) return unexpected(missing_subcommand(parent));
    std::string word = lower_ascii(*next);
    for (const auto candidate : accepted) {
        if (word == candidate) return word;
    }
    // The message carries the parent words and the lower-cased word: `sandbox Foo` gives "unknown
    // command: sandbox foo".
    return unexpected(unknown_command(parent + " " + word));
}

Result<Command, CliError> parse_sandbox(Arguments& args) {
    auto area = sub_word(args, "sandbox", {"profile", "topic"});
    if (!area) return unexpected(std::move(area).error());
    if (*area == "profile") {
        auto word = sub_word(args, "sandbox profile", {"init", "check"});
        if (!word) return unexpected(std::move(word).error());
        return parse_sandbox_profile_command(args, *word);
    }
    // With a single accepted word there is nothing to branch on; the call still consumes "map" and
    // reports a missing or different word.
    auto word = sub_word(args, "sandbox topic", {"map"});
    if (!word) return unexpected(std::move(word).error());
    return parse_sandbox_topic_command(args);
}

// The action word, then the check that nothing follows it, then the lookup.
template <class Action>
Result<Action, CliError> parse_action(Arguments& args, std::string_view parent,
                                      std::initializer_list<std::pair<std::string_view, Action>> table) {
    const auto next = args.take();
    if (!next) return unexpected(missing_subcommand(std::string(parent)));
    const std::string word = lower_ascii(*next);
    const std::string context = std::string(parent) + " " + word;
    // Comes before the lookup, so a surplus argument wins over an unknown action: `service foo
    // bar` reports the unexpected "bar", not the unknown "foo".
    if (auto extra = args.take()) return unexpected(unexpected_argument(context, *extra));
    for (const auto& [candidate, action] : table) {
        if (word == candidate) return action;
    }
    return unexpected(unknown_command(context));
}

Result<Command, CliError> parse_service_command(Arguments& args) {
    using enum ServiceAction;
    auto action = parse_action<ServiceAction>(args, "service",
                                              {{"install", Install},
                                               {"uninstall", Uninstall},
                                               {"start", Start},
                                               {"stop", Stop},
                                               {"restart", Restart},
                                               {"status", Status}});
    if (!action) return unexpected(std::move(action).error());
    return Command{Service{*action}};
}

Result<Command, CliError> parse_firewall_command(Arguments& args) {
    using enum FirewallAction;
    auto action = parse_action<FirewallAction>(args, "firewall", {{"add", Add}, {"remove", Remove}, {"status", Status}});
    if (!action) return unexpected(std::move(action).error());
    return Command{Firewall{*action}};
}

// Help and Version take nothing after their word.
Result<Command, CliError> end_test(Arguments& args, const std::string& word, Command command) {
    // The command is already built by the caller and is dropped if another argument follows, so
    // `help pub` is an error.
    if (auto extra = args.take()) return unexpected(unexpected_argument(word, *extra));
    return command;
}

}  // namespace

std::string CliError::message() const {
    switch (kind) {
        case Kind::UnknownCommand: return "unknown command: " + context;
        case Kind::UnexpectedArgument: return "unexpected argument for " + context + ": " + argument;
        case Kind::MissingSubcommand: return "missing subcommand for " + context;
        case Kind::MissingValue: return "missing value for " + context;
        case Kind::UnknownOption: return "unknown option for " + context + ": " + argument;
    }
    // Reached only if kind holds a value outside the enumerators.
    return {};
}

Result<Command, CliError> parse(const std::vector<std::string>& arguments) {
    Arguments args(arguments);
    // No arguments at all means help. An empty first argument is still an argument and ends as an
    // unknown command.
    const std::string word = lower_ascii(args.take().value_or("help"));
    if (word == "pub") return parse_pub_command(args);
    if (word == "sub") return parse_sub_command(args);
    if (word == "logs") return parse_command<Logs>(args, "logs", logs_options);
    if (word == "doctor") return parse_command<Doctor>(args, "doctor", doctor_options);
    if (word == "config") {
        auto check = sub_word(args, "config", {"check"});
        if (!check) return unexpected(std::move(check).error());
        return parse_command<ConfigCheck>(args, "config check", config_check_options);
    }
    if (word == "sandbox") return parse_sandbox(args);
    if (word == "service") return parse_service_command(args);
    if (word == "firewall") return parse_firewall_command(args);
    // These dashed forms count as first words and are therefore lower-cased: "-V" means version.
    // After a command they are ordinary option names, so `pub --help` is an unknown option.
    if (word == "help" || word == "--help" || word == "-h") return end_test(args, word, Help{});
    if (word == "version" || word == "--version" || word == "-v") return end_test(args, word, Version{});
    return unexpected(unknown_command(word));
}

const CliVocabulary& cli_vocabulary() {
    // Built once, on the first call, with initialization that is thread-safe by the language;
    // later calls return the same object.
    static const CliVocabulary vocabulary = [] {
        CliVocabulary v;
        // Kept by hand, unlike the options below: a word added to the parser has to be added here
        // too. Words used in several places, such as "status", appear once.
        v.words = {"pub",     "sub",   "logs",   "doctor", "config",  "check",     "sandbox", "profile",
                   "init",    "topic", "map",    "service", "install", "uninstall", "start",   "stop",
                   "restart", "status", "firewall", "add",  "remove",  "help",      "version"};
        // Throwaway targets: the table builders need something to refer to, but no callback is run
        // here, only the names are read.
        Pub pub;
        Sub sub;
        SandboxProfileInit init;
        SandboxProfileCheck check;
        SandboxTopicMap map;
        ConfigCheck config;
        Doctor doctor;
        Logs logs;
        Draft draft;
        for (const auto& table : {pub_options(pub, draft), sub_options(sub, draft), profile_init_options(init, draft),
                                  profile_check_options(check, draft), topic_map_options(map, draft),
                                  config_check_options(config, draft), doctor_options(doctor, draft),
                                  logs_options(logs, draft)}) {
            for (const auto& option : table) {
                for (const auto name : {option.long_name, option.short_name}) {
                    // Many commands share names such as --user and --raw, so each is kept at its
                    // first appearance. The names are copied into strings, so the result does not
                    // depend on the tables.
                    if (!name.empty() && std::find(v.options.begin(), v.options.end(), name) == v.options.end())
                        v.options.emplace_back(name);
                }
            }
        }
        // Added separately because parse() compares these as first words and no option table holds
        // them.
        v.options.insert(v.options.end(), {"--help", "-h", "--version", "-v"});
        return v;
    }();
    return vocabulary;
}

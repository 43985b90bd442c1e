#pragma once
// The parsed command line: one variant per command, every default already applied. Paths and the pub
// message hold the argument's exact bytes; every other text is UTF-8, invalid bytes replaced.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "windows/windows_command.h"
#include "base/result.h"

struct Pub {
    std::string username;
    std::string topic;
    std::string message;
    bool raw = false;
    std::optional<std::string> profile_root;
    bool loop = false;
    std::uint64_t interval_ms = 1000;
    bool tls = false;
    std::optional<std::string> cafile;  // implies TLS
    std::optional<std::string> client_id;
    // The payload's source: exactly one of -m (given, even empty), --file, --stdin and --stdin-lines.
    bool message_given = false;
    std::optional<std::string> file;
    bool stdin_whole = false;
    bool stdin_lines = false;
    std::uint8_t qos = 1;
    bool retain = false;
    // Messages a second for --stdin-lines; unset: the hosted broker's limit. `rate_text` as typed.
    std::optional<double> rate;
    std::string rate_text;
    bool reconnect = false;
    bool session = false;  // clean session off
    std::uint16_t keepalive_s = 30;
    std::optional<std::string> will_topic;
    std::optional<std::string> will_message;
    std::optional<std::uint8_t> will_qos;
    bool will_retain = false;
};

struct Sub {
    std::string username;
    std::string topic;
    bool raw = false;
    std::optional<std::string> profile_root;
    std::optional<std::uint32_t> count;
    bool tls = false;
    std::optional<std::string> cafile;  // implies TLS
    bool show_topic = false;
    bool json = false;
    std::optional<std::string> client_id;
    std::uint8_t qos = 1;
    std::optional<std::uint64_t> wait_ms;
    bool reconnect = false;
    bool session = false;  // clean session off
    std::uint16_t keepalive_s = 30;
    std::optional<std::string> will_topic;
    std::optional<std::string> will_message;
    std::optional<std::uint8_t> will_qos;
    bool will_retain = false;
};

struct SandboxProfileInit {
    std::string username;
    std::optional<std::string> profile_root;
    std::optional<std::string> client_id;
    bool force = false;
};

struct SandboxProfileCheck {
    std::string username;
    std::optional<std::string> profile_root;
};

struct SandboxProfileList {
    std::optional<std::string> profile_root;
};

struct SandboxTopicMap {
    std::string username;
    std::string topic;
    bool raw = false;
    bool subscribe = false;
};

struct ConfigCheck {
    std::optional<std::string> config_path;
};

struct Doctor {
    std::optional<std::string> config_path;
    std::optional<std::string> data_dir;
    std::optional<std::string> log_dir;
    std::uint64_t connect_timeout_ms = 500;
    bool skip_reachability = false;
};

struct Logs {
    std::optional<std::string> log_file;
    std::uint64_t tail = 50;
    bool follow = false;
};

struct Service {
    ServiceAction action;
};

struct Firewall {
    FirewallAction action;
};

struct Version {};
struct Help {};

using Command = std::variant<Pub, Sub, SandboxProfileInit, SandboxProfileCheck, SandboxProfileList, SandboxTopicMap,
                             ConfigCheck, Doctor, Logs, Service, Firewall, Version, Help>;

// A usage error; renders as one line without a line end.
struct CliError {
    enum class Kind { UnknownCommand, UnexpectedArgument, MissingSubcommand, MissingValue, UnknownOption };
    Kind kind;
    std::string context;   // the command words, or the option's long name for MissingValue
    std::string argument;  // the offending argument or reason, where the kind has one

    static CliError unknown_command(std::string words) { return {Kind::UnknownCommand, std::move(words), {}}; }
    static CliError unexpected_argument(std::string context, std::string argument) {
        return {Kind::UnexpectedArgument, std::move(context), std::move(argument)};
    }
    static CliError missing_subcommand(std::string words) { return {Kind::MissingSubcommand, std::move(words), {}}; }
    static CliError missing_value(std::string option) { return {Kind::MissingValue, std::move(option), {}}; }
    static CliError unknown_option(std::string context, std::string option) {
        return {Kind::UnknownOption, std::move(context), std::move(option)};
    }

    std::string message() const;
};

// ASCII letters lowered, every other byte kept: words are matched case-insensitively.
std::string lower_ascii(std::string_view word);

// `arguments` are the process's arguments as bytes, the program name left out: paths and the message
// keep them exactly, every other value is read as text with invalid UTF-8 replaced.
Result<Command, CliError> parse(const std::vector<std::string>& arguments);

// Every command word, sub-word, action word and option the parser accepts, for documentation checks.
struct CliVocabulary {
    std::vector<std::string> words;
    std::vector<std::string> options;
};
const CliVocabulary& cli_vocabulary();

// A command's words ("sandbox profile init") and the long and short names of its options, in table order.
struct CommandOptions {
    std::string words;
    std::vector<std::string> options;
};
std::vector<CommandOptions> command_options();

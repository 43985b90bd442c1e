#pragma once
// The parsed command line: one variant per command, every default already applied. Paths and the pub
// message hold the argument's exact bytes; every other text is UTF-8, invalid bytes replaced.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "firewall/firewall_command.h"
#include "result.h"
#include "service/service_command.h"

struct Pub {
    std::string username;
    std::string topic;
    std::string message;
    bool raw = false;
    std::optional<std::string> profile_root;
    bool loop = false;
    std::uint64_t interval_ms = 1000;
};

struct Sub {
    std::string username;
    std::string topic;
    bool raw = false;
    std::optional<std::string> profile_root;
    std::optional<std::uint32_t> count;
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

using Command = std::variant<Pub, Sub, SandboxProfileInit, SandboxProfileCheck, SandboxTopicMap, ConfigCheck, Doctor,
                             Logs, Service, Firewall, Version, Help>;

// A usage error; renders as one line without a line end.
struct CliError {
    enum class Kind { UnknownCommand, UnexpectedArgument, MissingSubcommand, MissingValue, UnknownOption };
    Kind kind;
    std::string context;   // the command words, or the option's long name for MissingValue
    std::string argument;  // the offending argument or reason, where the kind has one

    std::string message() const;
};

// `arguments` are the process's arguments as bytes, the program name left out.
Result<Command, CliError> parse(const std::vector<std::string>& arguments);

// Every command word, sub-word, action word and option the parser accepts, for documentation checks.
struct CliVocabulary {
    std::vector<std::string> words;
    std::vector<std::string> options;
};
const CliVocabulary& cli_vocabulary();

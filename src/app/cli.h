#pragma once
// The parser: argument bytes to one Command, or the usage error that stops it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/command.h"
#include "base/result.h"

namespace zarvo {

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

}  // namespace zarvo

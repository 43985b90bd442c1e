#pragma once
// The one command table: each command's words, options and handler. The parser, dispatch, the
// vocabulary the manual page is checked against and the completion checks all read it.

#include <span>
#include <string_view>
#include <tuple>
#include <variant>

#include "app/cli.h"
#include "app/command_output.h"
#include "base/result.h"

namespace zarvo {

template <class Cmd>
struct Option {
    std::string_view long_name;
    std::string_view short_name;  // empty when there is none
    bool takes_value;
    // Stores the value as the user gave it (empty for a flag); a value it cannot take is a usage error.
    Result<void, CliError> (*apply)(Cmd& command, std::string_view value);
};

// An option as typed: its long name and its value, empty for a flag.
struct GivenOption {
    std::string_view name;
    std::string_view value;
};

template <class Cmd>
struct CommandEntry {
    std::string_view words;                     // lower case, separated by single spaces
    std::span<const std::string_view> aliases;  // other words for the whole command
    std::span<const Option<Cmd>> options;
    std::span<const std::string_view> required;  // long names, checked in this order after the last option
    CommandOutput (*run)(const Cmd& command);
    // Rules between options, checked last with the options given, in the order typed; it may also read a
    // value only once the last option is known. nullptr when there are none.
    Result<void, CliError> (*check)(Cmd& command, std::span<const GivenOption> given) = nullptr;
};

// One entry per alternative of Command, so that no command can lack one.
template <class Variant>
struct TableFor;
template <class... Cmds>
struct TableFor<std::variant<Cmds...>> {
    using type = std::tuple<CommandEntry<Cmds>...>;
};
using CommandTable = TableFor<Command>::type;

extern const CommandTable COMMAND_TABLE;

// Calls `visit` with every entry, in table order.
template <class Visit>
void for_each_entry(Visit&& visit) {
    std::apply([&](const auto&... entry) { (visit(entry), ...); }, COMMAND_TABLE);
}

}  // namespace zarvo

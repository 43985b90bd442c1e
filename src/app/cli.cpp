/*
 * Matches raw arguments against the command table and builds one typed Command, or stops at the
 * first usage error. The command's words are joined one at a time until they name an entry; what
 * is left goes to the parser that suits the command's type, through one shared cursor that never
 * steps back. Command words are compared lowered, options exactly as typed. The word and option
 * lists are drawn from the same table, so they follow it when an entry changes.
 */
#include "app/cli.h"

#include <algorithm>

#include "app/command_table.h"
#include "base/utf8.h"

namespace zarvo {

namespace {

// The arguments, consumed left to right at most once.
class Arguments {
public:
    // Keeps a reference, and take() hands out views into the same strings, so the list must
    // outlive both.
    explicit Arguments(const std::vector<std::string>& list) : list_(list) {}
    // An empty optional means the end; an argument that is itself empty comes back as an empty
    // view.
    std::optional<std::string_view> take() {
        if (next_ >= list_.size()) return std::nullopt;
        return list_[next_++];
    }

private:
    const std::vector<std::string>& list_;
    std::size_t next_ = 0;
};

// A typed command or action word as it is matched and shown.
std::string word_of(std::string_view argument) { return lower_ascii(lossy_utf8(argument)); }

// Without the empty check, an empty argument would match the first option that has no short name.
template <class Cmd>
const Option<Cmd>* find_option(std::span<const Option<Cmd>> options, std::string_view argument) {
    for (const auto& option : options) {
        if (argument == option.long_name || (!option.short_name.empty() && argument == option.short_name)) {
            return &option;
        }
    }
    return nullptr;
}

// The options left to right, then the required ones in table order.
template <class Cmd>
Result<Command, CliError> parse_options(Arguments& args, const CommandEntry<Cmd>& entry) {
    const std::string context(entry.words);
    Cmd command;
    std::vector<GivenOption> given;
    while (auto argument = args.take()) {
        const Option<Cmd>* option = find_option(entry.options, *argument);
        if (!option) {
            if (!argument->empty() && argument->front() == '-') {
                return unexpected(CliError::unknown_option(context, lossy_utf8(*argument)));
            }
            return unexpected(CliError::unexpected_argument(context, lossy_utf8(*argument)));
        }
        std::string_view value;
        if (option->takes_value) {
            // The next argument is the value whatever it looks like: -m -l makes "-l" the message
            // and sets no loop.
            const auto next = args.take();
            if (!next) return unexpected(CliError::missing_value(std::string(option->long_name)));
            value = *next;
        }
        ZARVO_TRY(option->apply(command, value));
        // Recorded under the long name even when typed short, so -t satisfies the required
        // --topic.
        given.push_back({option->long_name, value});
    }
    for (const auto name : entry.required) {
        if (std::none_of(given.begin(), given.end(), [&](const GivenOption& typed) { return typed.name == name; })) {
            return unexpected(CliError::missing_value(std::string(name)));
        }
    }
    // Runs last, when the required options are known to be present. The check may still change the
    // command, as check_pub does when it sets the mode.
    if (entry.check) ZARVO_TRY(entry.check(command, given));
    return Command{std::move(command)};
}

// The argument only picks the overload by its type; its value is not read.
const auto& words_for(ServiceAction) { return SERVICE_ACTION_WORDS; }
const auto& words_for(FirewallAction) { return FIREWALL_ACTION_WORDS; }

// The action word, then the check that nothing follows it, then the lookup.
template <class Cmd>
Result<Command, CliError> parse_action(Arguments& args, const std::string& parent) {
    const auto next = args.take();
    if (!next) return unexpected(CliError::missing_subcommand(parent));
    const std::string word = word_of(*next);
    const std::string context = parent + " " + word;
    // "service foo bar" thus reports bar as unexpected for "service foo", not foo as unknown.
    if (const auto extra = args.take()) return unexpected(CliError::unexpected_argument(context, lossy_utf8(*extra)));
    for (const auto& [candidate, action] : words_for(decltype(Cmd::action){})) {
        if (word == candidate) return Command{Cmd{action}};
    }
    return unexpected(CliError::unknown_command(context));
}

// What follows a command's words: an action word, options, or nothing at all.
template <class Cmd>
Result<Command, CliError> parse_rest(Arguments& args, const CommandEntry<Cmd>& entry, const std::string& typed) {
    // A command struct with a member called action goes this way and needs a words_for overload;
    // one without fields accepts no further arguments.
    if constexpr (requires { Cmd::action; }) {
        return parse_action<Cmd>(args, typed);
    } else if constexpr (std::is_empty_v<Cmd>) {
        if (const auto extra = args.take()) return unexpected(CliError::unexpected_argument(typed, lossy_utf8(*extra)));
        return Command{Cmd{}};
    } else {
        return parse_options(args, entry);
    }
}

// The words arrive lowered, so the table's words and aliases must be lowercase to match; -V
// therefore means version just as -v does.
template <class Cmd>
bool names_entry(const CommandEntry<Cmd>& entry, std::string_view words) {
    return entry.words == words || std::find(entry.aliases.begin(), entry.aliases.end(), words) != entry.aliases.end();
}

}  // namespace

std::string lower_ascii(std::string_view word) {
    std::string lowered(word);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

std::string CliError::message() const {
    switch (kind) {
        case Kind::UnknownCommand: return "unknown command: " + context;
        case Kind::UnexpectedArgument: return "unexpected argument for " + context + ": " + argument;
        case Kind::MissingSubcommand: return "missing subcommand for " + context;
        case Kind::MissingValue: return "missing value for " + context;
        case Kind::UnknownOption: return "unknown option for " + context + ": " + argument;
    }
    return {};
}

// The words are walked through the table one at a time: a full match parses the rest, a prefix
// of longer commands takes the next word, anything else is unknown.
Result<Command, CliError> parse(const std::vector<std::string>& arguments) {
    Arguments args(arguments);
    std::string words;
    std::string_view next = args.take().value_or("help");
    for (;;) {
        const std::string word = word_of(next);
        words += words.empty() ? word : " " + word;
        // A typed word holding a space never matches a command of several words.
        if (word.find(' ') != std::string::npos) return unexpected(CliError::unknown_command(words));
        // The callback cannot return from parse, so it leaves its result here; once set, later
        // entries are skipped.
        std::optional<Result<Command, CliError>> parsed;
        bool has_longer = false;
        for_each_entry([&](const auto& entry) {
            if (parsed) return;
            if (names_entry(entry, words)) {
                parsed.emplace(parse_rest(args, entry, words));
            } else if (entry.words.size() > words.size() && entry.words.starts_with(words) &&
                       entry.words[words.size()] == ' ') {
                // The space test lets only whole words lead on: "sandbox" is a prefix of "sandbox
                // profile init", "sand" is not.
                has_longer = true;
            }
        });
        if (parsed) return std::move(*parsed);
        if (!has_longer) return unexpected(CliError::unknown_command(words));
        const auto taken = args.take();
        if (!taken) return unexpected(CliError::missing_subcommand(words));
        next = *taken;
    }
}

const CliVocabulary& cli_vocabulary() {
    static const CliVocabulary vocabulary = [] {
        CliVocabulary v;
        const auto add = [](std::vector<std::string>& list, std::string_view item) {
            if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
        };
        for_each_entry([&](const auto& entry) {
            std::string_view rest = entry.words;
            while (!rest.empty()) {
                // The last word has no space after it, so npos is cut to the length. For "pub"
                // space is 3 and the step below is min(4, 3), which empties rest and ends the
                // loop.
                const auto space = std::min(rest.find(' '), rest.size());
                add(v.words, rest.substr(0, space));
                rest.remove_prefix(std::min(space + 1, rest.size()));
            }
            // Aliases are listed as options, though parse matches them in the place of a command
            // word.
            for (const auto alias : entry.aliases) add(v.options, alias);
            for (const auto& option : entry.options) {
                add(v.options, option.long_name);
                add(v.options, option.short_name);
            }
        });
        for (const auto& [word, action] : SERVICE_ACTION_WORDS) add(v.words, word);
        for (const auto& [word, action] : FIREWALL_ACTION_WORDS) add(v.words, word);
        return v;
    }();
    return vocabulary;
}

std::vector<CommandOptions> command_options() {
    std::vector<CommandOptions> list;
    for_each_entry([&](const auto& entry) {
        // Made for every entry, so a command without options appears with an empty list. Aliases
        // are left out, and a name shared by several commands is repeated under each.
        CommandOptions command{std::string(entry.words), {}};
        for (const auto& option : entry.options) {
            command.options.emplace_back(option.long_name);
            if (!option.short_name.empty()) command.options.emplace_back(option.short_name);
        }
        list.push_back(std::move(command));
    });
    return list;
}

}  // namespace zarvo

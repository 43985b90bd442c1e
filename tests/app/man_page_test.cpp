// The manual page renders without a groff warning and names every word and option the parser accepts, each
// command's options where that command is described.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "app/cli.h"
#include "test_support.h"

using namespace zarvo;

namespace {

const std::string MAN_PAGE = std::string(ZARVO_SOURCE_DIR) + "/doc/zarvoctl.1";

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Whether `token` appears in `text` with no word character right before or after it.
bool contains_token(const std::string& text, const std::string& token) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
        const auto end = at + token.size();
        if ((at == 0 || !is_word_char(text[at - 1])) && (end == text.size() || !is_word_char(text[end]))) return true;
    }
    return false;
}

// The page rendered as one long line per paragraph, plain ASCII: nothing is broken or hyphenated across lines.
ProcessResult rendered_page() {
    return run_process({"/usr/bin/env", "groff", "-man", "-Tascii", "-P-cbou", "-rLL=5000n", MAN_PAGE});
}

TEST(ManPage, RendersWithoutWarnings) {
    const auto result = run_process({"/usr/bin/env", "groff", "-man", "-ww", "-z", MAN_PAGE});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

TEST(ManPage, NamesEveryCommandWordOptionAndVariable) {
    // One long line per paragraph, plain ASCII: nothing is broken or hyphenated across lines.
    const auto rendered = rendered_page();
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    const auto& vocabulary = cli_vocabulary();
    std::vector<std::string> tokens = vocabulary.words;
    tokens.insert(tokens.end(), vocabulary.options.begin(), vocabulary.options.end());
    tokens.insert(tokens.end(), {"ZARVO_SANDBOX_PROFILE_ROOT", "HOME", "ZARVO_SANDBOX_CREDENTIAL_TOKEN"});
    for (const auto& token : tokens) EXPECT_TRUE(contains_token(rendered.out, token)) << token;
}

// The text under each subsection heading ("pub --user name ...", "Connection options"), up to the next heading
// of either level.
std::map<std::string, std::string> subsections(const std::string& page) {
    std::map<std::string, std::string> sections;
    std::string* current = nullptr;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        const bool subsection = line.starts_with("   ") && line.size() > 3 && line[3] != ' ';
        if (subsection) {
            current = &sections[line.substr(3)];
        } else if (!line.empty() && line[0] != ' ') {
            current = nullptr;
        } else if (current) {
            *current += line + "\n";
        }
    }
    return sections;
}

// The options a section describes as items of its list: the first word of each part of an item's tag, as
// in "-t, --topic path".
std::vector<std::string> described_options(const std::string& section) {
    std::vector<std::string> options;
    std::istringstream lines(section);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("       -") || line.size() < 8) continue;
        std::string tag = line.substr(7, line.find("  ", 7) - 7);
        for (std::size_t start = 0; start <= tag.size();) {
            const auto comma = std::min(tag.find(", ", start), tag.size());
            const auto part = tag.substr(start, comma - start);
            options.push_back(part.substr(0, part.find(' ')));
            start = comma + 2;
        }
    }
    return options;
}

TEST(ManPage, DescribesEachCommandsOptionsInItsOwnSection) {
    const auto rendered = rendered_page();
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    const auto sections = subsections(rendered.out);
    const auto commands = command_options();
    const auto options_of = [&](std::string_view words) {
        const auto command = std::find_if(commands.begin(), commands.end(),
                                          [&](const CommandOptions& c) { return c.words == words; });
        return command == commands.end() ? std::vector<std::string>{} : command->options;
    };
    const auto has = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    // The options pub and sub both take may be described once, in the section they share.
    const auto shared = sections.find("Connection options");
    ASSERT_NE(shared, sections.end());
    for (const auto& command : commands) {
        if (command.options.empty()) continue;
        const auto own = std::find_if(sections.begin(), sections.end(), [&](const auto& section) {
            return section.first == command.words || section.first.starts_with(command.words + " ");
        });
        ASSERT_NE(own, sections.end()) << command.words;
        const auto described = described_options(own->second);
        for (const auto& option : command.options) {
            const bool both = has(options_of("pub"), option) && has(options_of("sub"), option);
            EXPECT_TRUE(has(described, option) || (both && has(described_options(shared->second), option)))
                << command.words << " " << option;
        }
    }
}

}  // namespace

// The bash, zsh and fish completions offer the command words, sub-words, action words, each
// command's own options, and paths where an option takes one.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "app/cli.h"
#include "test_support.h"

namespace {

const std::string COMPLETIONS = std::string(ZARVO_SOURCE_DIR) + "/completions/";

using Words = std::set<std::string>;

// A command line to complete at its end; the last word (maybe empty) is the one being typed.
struct Case {
    // The first word is the command itself, so the index of the word being typed is the size minus
    // one.
    std::vector<std::string> words;
    Words expected;
};

// An empty last word leaves a trailing space: {"zarvoctl", ""} gives "zarvoctl ", which asks for a
// new word, while {"zarvoctl"} alone would complete the command name.
std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
    return line;
}

// Shells report paths differently (whole, or only the last part, with or without a trailing
// slash); keep the last part.
std::string last_part(std::string match) {
    // The trailing slash goes first, or nothing would remain after the last slash:
    // "/tmp/x/backup/" becomes "/tmp/x/backup" and then "backup".
    if (match.size() > 1 && match.back() == '/') match.pop_back();
    const auto slash = match.rfind('/');
    return slash == std::string::npos ? match : match.substr(slash + 1);
}

// Splits a shell's output into one set per case at the marker lines; a tab starts a description.
std::vector<Words> split_matches(const std::string& output) {
    // Starts with one open set, since no marker stands before the first case. Each marker closes a
    // set and opens the next, so three markers leave four sets, and the last one is dropped below.
    std::vector<Words> results(1);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line == "<<END>>") {
            results.emplace_back();
            continue;
        }
        // Without a tab, find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('\t'));
        // Blank lines are skipped because zsh's print writes one when a compadd call has no hits.
        // The set merges matches that a shell offers twice and makes their order irrelevant.
        if (!line.empty()) results.back().insert(last_part(line));
    }
    results.pop_back();
    return results;
}

// Home and the XDG directories lie in a temporary directory, so the shells look there for personal
// startup files and not in the account that runs the tests. In the XDG entries the / binds tighter
// than the +, so the path is joined before the variable name is put in front.
RunOptions shell_options(const TempDir& home) {
    RunOptions options;
    options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home.path(), "TERM=dumb",
                   "XDG_CONFIG_HOME=" + home / "config", "XDG_DATA_HOME=" + home / "data"};
    return options;
}

// A non-interactive bash that sources the script and calls the function `complete -p` names.
std::vector<Words> bash_matches(const std::vector<Case>& cases, const TempDir& home) {
    // Calling the function t stands in for pressing Tab: it fills the COMP variables as bash would
    // and passes the command, the current word and the previous word. For "zarvoctl sandbox pro"
    // COMP_CWORD is 2, the current word is "pro" and the previous one "sandbox". COMPREPLY is
    // emptied on each call, so matches of one case can't leak into the next.
    std::string script = R"(source "$1"
fn=$(complete -p zarvoctl | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
t() {
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
    "$fn" zarvoctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf '%s\n' "${COMPREPLY[@]}" '<<END>>'
}
)";
    for (const auto& c : cases) {
        script += "t";
        // The quotes keep an empty word as an argument of its own. A word that holds a single
        // quote would break the script.
        for (const auto& word : c.words) script += " '" + word + "'";
        script += "\n";
    }
    // The argument after the script text becomes $0, so the path of the completion file arrives as
    // $1.
    const auto result = run_process({"/usr/bin/env", "bash", "--norc", "-c", script, "bash", COMPLETIONS + "zarvoctl.bash"},
                                    shell_options(home));
    EXPECT_EQ(result.status, 0) << result.err;
    // The status is that of the last printf, so an error inside the completion function would show
    // only on standard error.
    EXPECT_EQ(result.err, "");
    return split_matches(result.out);
}

std::vector<Words> fish_matches(const std::vector<Case>& cases, const TempDir& home) {
    std::string script = "source " + COMPLETIONS + "zarvoctl.fish\n";
    // fish computes the matches for a given line itself, so no function has to be called by hand.
    // The echo ends each case even when there are no matches.
    for (const auto& c : cases) script += "complete -C '" + joined(c.words) + "'; echo '<<END>>'\n";
    const auto result = run_process({"/usr/bin/env", "fish", "--no-config", "-c", script}, shell_options(home));
    EXPECT_EQ(result.status, 0) << result.err;
    return split_matches(result.out);
}

// zsh completes only inside its line editor, so an interactive zsh runs on a pseudo-terminal and
// a wrapped compadd writes the matches of each line to a file.
const char* ZSH_DRIVER = R"(zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi; local -a hits; builtin compadd -O hits "$@"; print -rl -- $hits >>$out; builtin compadd "$@"; }'
zpty -w z 'zstyle ":completion:*" menu no; bindkey "^I" complete-word; PROMPT="<<PROMPT>>"'
local line n=0 dir=$2
shift 2
for text in "$@"; do
  (( n++ ))
  zpty -w z "out=${(q)dir}/$n; : >\$out; print -r -- '<<'READY'>>'"
  while zpty -r z line; do [[ $line == *'<<READY>>'* ]] && break; done
  # Type only once the line editor shows its prompt: before that the terminal is still in
  # line mode and would take the Tab and the Ctrl+U itself.
  zpty -r -m z line '*<<PROMPT>>*'
  zpty -n -w z "$text"$'\t'$'\C-u'
done
zpty -w z $'\C-u''print -r -- "<<"DONE">>"; exit'
while zpty -r z line; do [[ $line == *'<<DONE>>'* ]] && break; done
zpty -d z
)";

// The driver takes the completions directory, the output directory and then one line per case. It
// numbers its output files from 1 in the order of those lines.
std::vector<Words> zsh_matches(const std::vector<Case>& cases, const TempDir& home) {
    write_file_bytes(home / "driver.zsh", ZSH_DRIVER);
    std::vector<std::string> argv = {"/usr/bin/env", "zsh", "-f", home / "driver.zsh", COMPLETIONS, home.path()};
    for (const auto& c : cases) argv.push_back(joined(c.words));
    const auto result = run_process(argv, shell_options(home));
    EXPECT_EQ(result.status, 0) << result.err;
    // The driver reads from the pseudo-terminal until a marker appears, so a marker that never
    // comes would show up as a timeout.
    EXPECT_FALSE(result.timed_out);
    std::string output;
    // The driver empties each file before it types, so a case without matches still has one.
    // Adding the marker gives the same format as the other two shells.
    for (std::size_t i = 1; i <= cases.size(); ++i) output += read_file_bytes(home / std::to_string(i)) + "<<END>>\n";
    return split_matches(output);
}

// "zarvoctl <words> --" offers exactly the long options the command table gives the command.
std::vector<Case> option_cases() {
    std::vector<Case> cases;
    for (const auto& command : command_options()) {
        // Begins with only the command name; the command's words and the typed "--" follow, as in
        // "zarvoctl config check --".
        Case c{{"zarvoctl"}, {}};
        std::istringstream words(command.words);
        for (std::string word; words >> word;) c.words.push_back(word);
        c.words.push_back("--");
        for (const auto& option : command.options) {
            // Short options can't match the typed "--", so they aren't expected.
            if (option.starts_with("--")) c.expected.insert(option);
        }
        // A command without long options gets no case here.
        if (!c.expected.empty()) cases.push_back(std::move(c));
    }
    return cases;
}

std::vector<Case> shared_cases(const std::string& dir) {
    std::vector<Case> cases = option_cases();
    const std::vector<Case> fixed = {
        {{"zarvoctl", ""}, {"pub", "sub", "sandbox", "config", "doctor", "logs", "service", "firewall", "help", "version"}},
        {{"zarvoctl", "sa"}, {"sandbox"}},
        {{"zarvoctl", "-"}, {"--help", "-h", "--version", "-v"}},
        {{"zarvoctl", "sandbox", "pro"}, {"profile"}},
        {{"zarvoctl", "SANDBOX", "Profile", ""}, {"init", "check"}},
        {{"zarvoctl", "sandbox", "topic", ""}, {"map"}},
        {{"zarvoctl", "config", ""}, {"check"}},
        {{"zarvoctl", "service", "st"}, {"start", "stop", "status"}},
        {{"zarvoctl", "service", ""}, {"install", "uninstall", "start", "stop", "restart", "status"}},
        {{"zarvoctl", "firewall", ""}, {"add", "remove", "status"}},
        {{"zarvoctl", "firewall", "add", ""}, {}},
        {{"zarvoctl", "logs", "--ta"}, {"--tail"}},
        {{"zarvoctl", "pub", "--user", ""}, {}},
        {{"zarvoctl", "config", "check", "--config", dir + "/b"}, {"broker.toml", "backup"}},
        {{"zarvoctl", "logs", "--log-file", dir + "/b"}, {"broker.toml", "backup"}},
        {{"zarvoctl", "doctor", "--data-dir", dir + "/b"}, {"backup"}},
        {{"zarvoctl", "pub", "--profile-root", dir + "/b"}, {"backup"}},
    };
    cases.insert(cases.end(), fixed.begin(), fixed.end());
    return cases;
}

class Completion : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(files.path() + "/backup");
        write_file_bytes(files / "broker.toml", "");
        write_file_bytes(files / "other.toml", "");
        cases = shared_cases(files.path());
    }

    void expect_matches(const std::vector<Words>& got) {
        // Stops here on a different count, since the loop indexes both vectors and a lost marker
        // would leave the results shorter than the cases.
        ASSERT_EQ(got.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << joined(cases[i].words);
    }

    // The zsh driver and its numbered output go to the home directory, which keeps them out of the
    // directory whose paths are being completed.
    TempDir files, home;
    std::vector<Case> cases;
};

TEST_F(Completion, Bash) { expect_matches(bash_matches(cases, home)); }
TEST_F(Completion, Zsh) { expect_matches(zsh_matches(cases, home)); }
TEST_F(Completion, Fish) { expect_matches(fish_matches(cases, home)); }

// Each case depends on the words before the typed one: after -t, neither -t nor --topic is
// expected again, and --tail waits for a value for which nothing can be offered.
TEST(BashCompletion, ValueOptionsSwallowTheNextWordAndUsedOptionsAreNotOfferedAgain) {
    TempDir home;
    const std::vector<Case> cases = {
        // The user name is "--raw", so --raw is still to come.
        {{"zarvoctl", "sandbox", "topic", "map", "--user", "--raw", "--"}, {"--topic", "--raw", "--subscribe"}},
        {{"zarvoctl", "pub", "-t", "x", "-"}, {"--user", "--message", "-m", "--interval", "-i", "--profile-root",
                                                "--loop", "-l", "--raw"}},
        {{"zarvoctl", "logs", "--tail", ""}, {}},
    };
    const auto got = bash_matches(cases, home);
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << joined(cases[i].words);
}

}  // namespace

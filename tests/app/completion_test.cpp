// The bash, zsh and fish completions offer the command words, sub-words, action words, each
// command's own options, and paths where an option takes one.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <sstream>

#include "app/cli.h"
#include "test_support.h"

using namespace zarvo;

namespace {

const std::string COMPLETIONS = std::string(ZARVO_SOURCE_DIR) + "/completions/";

using Words = std::set<std::string>;

// A command line to complete at its end; the last word (maybe empty) is the one being typed.
struct Case {
    std::vector<std::string> words;
    Words expected;
};

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
    return line;
}

// Shells report paths differently (whole, or only the last part, with or without a trailing
// slash); keep the last part.
std::string last_part(std::string match) {
    if (match.size() > 1 && match.back() == '/') match.pop_back();
    const auto slash = match.rfind('/');
    return slash == std::string::npos ? match : match.substr(slash + 1);
}

// Splits a shell's output into one set per case at the marker lines; a tab starts a description.
std::vector<Words> split_matches(const std::string& output) {
    std::vector<Words> results(1);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line == "<<END>>") {
            results.emplace_back();
            continue;
        }
        line = line.substr(0, line.find('\t'));
        if (!line.empty()) results.back().insert(last_part(line));
    }
    results.pop_back();
    return results;
}

// What a shell runs with besides the defaults: environment variables (replacing a default of the
// same name) and a working folder.
struct ShellEnv {
    std::vector<std::string> env;
    std::string cwd;
};

RunOptions shell_options(const TempDir& home, const ShellEnv& extra = {}) {
    RunOptions options;
    options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home.path(), "TERM=dumb",
                   "XDG_CONFIG_HOME=" + home / "config", "XDG_DATA_HOME=" + home / "data"};
    for (const auto& variable : extra.env) {
        const auto name = variable.substr(0, variable.find('=') + 1);
        std::erase_if(options.env, [&](const std::string& set) { return set.starts_with(name); });
        options.env.push_back(variable);
    }
    options.cwd = extra.cwd;
    return options;
}

// A word as bash reads it back: single-quoted, nothing in it special.
std::string bash_quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A non-interactive bash that runs `setup`, sources the script and calls the function `complete -p`
// names as readline would, with the line up to the cursor in COMP_LINE and COMP_POINT.
std::vector<Words> bash_run(const std::vector<Case>& cases, const TempDir& home, const ShellEnv& extra,
                            const std::string& setup) {
    std::string script = setup + R"(
source "$1"
fn=$(complete -p zarvoctl | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
# The shell's settings and variable names, which a completion leaves as it found them.
settings() { shopt -p; set +o; declare -p IFS GLOBIGNORE 2>&1; compgen -v | grep -v '^COMP'; }
before=
before=$(settings)
t() {
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); printf -v COMP_LINE '%s ' "$@"; COMP_LINE=${COMP_LINE% }
    COMP_POINT=${#COMP_LINE}; COMPREPLY=()
    "$fn" zarvoctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf '%s\n' "${COMPREPLY[@]}" '<<END>>'
    if [[ $(settings) != "$before" ]]; then echo "$*: the shell's settings changed" >&2; fi
}
)";
    for (const auto& c : cases) {
        script += "t";
        for (const auto& word : c.words) script.append(" ").append(bash_quoted(word));
        script += "\n";
    }
    const auto result =
        run_process({"/usr/bin/env", "bash", "--norc", "-c", script, "bash", COMPLETIONS + "zarvoctl.bash"},
                    shell_options(home, extra));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return split_matches(result.out);
}

std::vector<Words> bash_matches(const std::vector<Case>& cases, const TempDir& home, const ShellEnv& extra = {}) {
    return bash_run(cases, home, extra, "");
}

// The same under what a user's shell may have set: an unset variable an error, a failing command
// the end of the shell, globs off, case-blind or failing when empty, matching case-blind, another IFS.
std::vector<Words> strict_bash_matches(const std::vector<Case>& cases, const TempDir& home, const ShellEnv& extra) {
    return bash_run(cases, home, extra,
                    "set -euo pipefail -f\nshopt -s failglob nocaseglob nocasematch dotglob extglob globstar\n"
                    "GLOBIGNORE='*:*/*'\nIFS=,");
}

// A text as fish reads it back from between single quotes.
std::string fish_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

std::vector<Words> fish_matches(const std::vector<Case>& cases, const TempDir& home, const ShellEnv& extra = {}) {
    std::string script = "source " + COMPLETIONS + "zarvoctl.fish\n";
    // Escaped as fish would insert them, so a candidate holding a line feed stays one line.
    for (const auto& c : cases) script += "complete -C --escape " + fish_quoted(joined(c.words)) + "; echo '<<END>>'\n";
    const auto result = run_process({"/usr/bin/env", "fish", "--no-config", "-c", script}, shell_options(home, extra));
    EXPECT_EQ(result.status, 0) << result.err;
    return split_matches(result.out);
}

// zsh completes only inside its line editor, so an interactive zsh runs on a pseudo-terminal and
// a wrapped compadd writes the matches of each line to a file, each ended by a NUL as a name may
// hold a line feed, and the descriptions shown beside them (the array named by -d) to a second one.
const char* ZSH_DRIVER = R"(zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi; local -a hits; builtin compadd -O hits "$@"; print -rN -- $hits >>$out; local d=${@[1,(i)(-|--)][(i)-d]}; (( d < ${@[(i)(-|--)]} )) && print -rl -- ${(P)@[d+1]} >>$out.d; builtin compadd "$@"; }'
zpty -w z 'zstyle ":completion:*" menu no; bindkey "^I" complete-word; PROMPT="<<PROMPT>>"'
local line n=0 dir=$2
shift 2
for text in "$@"; do
  (( n++ ))
  zpty -w z "out=${(q)dir}/$n; : >\$out; : >\$out.d; print -r -- '<<'READY'>>'"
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

// Runs the cases; the matches of case i are in home/<i>, their descriptions in home/<i>.d.
void run_zsh(const std::vector<Case>& cases, const TempDir& home, const ShellEnv& extra) {
    write_file_bytes(home / "driver.zsh", ZSH_DRIVER);
    std::vector<std::string> argv = {"/usr/bin/env", "zsh", "-f", home / "driver.zsh", COMPLETIONS, home.path()};
    for (const auto& c : cases) argv.push_back(joined(c.words));
    const auto result = run_process(argv, shell_options(home, extra));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(result.timed_out);
}

std::vector<Words> zsh_matches(const std::vector<Case>& cases, const TempDir& home, const ShellEnv& extra = {}) {
    run_zsh(cases, home, extra);
    std::vector<Words> results;
    for (std::size_t i = 1; i <= cases.size(); ++i) {
        Words matches;
        std::istringstream text(read_file_bytes(home / std::to_string(i)));
        for (std::string match; std::getline(text, match, '\0');) {
            if (!match.empty()) matches.insert(last_part(match));
        }
        results.push_back(std::move(matches));
    }
    return results;
}

using Matcher = std::vector<Words> (*)(const std::vector<Case>&, const TempDir&, const ShellEnv&);

struct Shell {
    std::string name;
    Matcher matches;
};

void PrintTo(const Shell& shell, std::ostream* out) { *out << shell.name; }

const Shell BASH{"bash", bash_matches};
const Shell ZSH{"zsh", zsh_matches};
const Shell FISH{"fish", fish_matches};
const Shell STRICT_BASH{"strict_bash", strict_bash_matches};

void expect_cases(const Shell& shell, const std::vector<Case>& cases, const ShellEnv& extra = {}) {
    TempDir home;
    const auto got = shell.matches(cases, home, extra);
    ASSERT_EQ(got.size(), cases.size()) << shell.name;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i], cases[i].expected) << shell.name << ": " << joined(cases[i].words);
    }
}

// "zarvoctl <words> --" offers exactly the long options the command table gives the command.
std::vector<Case> option_cases() {
    std::vector<Case> cases;
    for (const auto& command : command_options()) {
        Case c{{"zarvoctl"}, {}};
        std::istringstream words(command.words);
        for (std::string word; words >> word;) c.words.push_back(word);
        c.words.push_back("--");
        for (const auto& option : command.options) {
            if (option.starts_with("--")) c.expected.insert(option);
        }
        if (!c.expected.empty()) cases.push_back(std::move(c));
    }
    return cases;
}

std::vector<Case> shared_cases(const std::string& dir) {
    std::vector<Case> cases = option_cases();
    const std::vector<Case> fixed = {
        {{"zarvoctl", ""},
         {"pub", "sub", "sandbox", "config", "doctor", "logs", "service", "firewall", "help", "version"}},
        {{"zarvoctl", "sa"}, {"sandbox"}},
        {{"zarvoctl", "-"}, {"--help", "-h", "--version", "-v"}},
        {{"zarvoctl", "sandbox", "pro"}, {"profile"}},
        {{"zarvoctl", "SANDBOX", "Profile", ""}, {"init", "check", "list"}},
        {{"zarvoctl", "sandbox", "profile", "l"}, {"list"}},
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
        {{"zarvoctl", "sandbox", "profile", "list", "--profile-root", dir + "/b"}, {"backup"}},
        {{"zarvoctl", "sandbox", "profile", "list", "--profile-root", dir, "--"}, {}},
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
        ASSERT_EQ(got.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << joined(cases[i].words);
    }

    TempDir files, home;
    std::vector<Case> cases;
};

TEST_F(Completion, Bash) { expect_matches(bash_matches(cases, home)); }
TEST_F(Completion, Zsh) { expect_matches(zsh_matches(cases, home)); }
TEST_F(Completion, Fish) { expect_matches(fish_matches(cases, home)); }
TEST_F(Completion, StrictBash) { expect_matches(strict_bash_matches(cases, home, {})); }

// An option given is not offered again, under either spelling.
TEST(UsedOptions, ValueOptionsSwallowTheNextWordAndUsedOptionsAreNotOfferedAgain) {
    // A word that names an option is still the value where one is due.
    const std::vector<Case> value_due = {
        // The user name is "--raw", so --raw is still to come.
        {{"zarvoctl", "sandbox", "topic", "map", "--user", "--raw", "--"}, {"--topic", "--raw", "--subscribe"}},
        {{"zarvoctl", "pub", "--client-id", "--raw", "--"},
         {"--user", "--topic", "--message", "--interval", "--profile-root", "--cafile", "--file", "--qos", "--loop",
          "--raw", "--tls", "--ws", "--stdin", "--stdin-lines", "--retain", "--debug",
          "--rate", "--keepalive", "--will-topic", "--will-message", "--will-qos", "--reconnect", "--session", "--will-retain", "--mqtt-version", "--session-expiry", "--will-delay", "--will-message-expiry", "--user-property", "--message-expiry", "--content-type", "--response-topic", "--correlation-data", "--payload-format"}},
        {{"zarvoctl", "sub", "--topic", "-"}, {}},
    };
    const std::vector<Case> cases = {
        {{"zarvoctl", "pub", "-t", "x", "-"},
         {"--user", "--message", "-m", "--interval", "-i", "--profile-root", "--loop", "-l", "--raw", "--tls", "--ws", "--cafile", "--client-id",
          "--file", "--stdin", "--stdin-lines", "--qos", "--retain", "--debug",
          "--rate", "--keepalive", "--will-topic", "--will-message", "--will-qos", "--reconnect", "--session", "--will-retain", "--mqtt-version", "--session-expiry", "--will-delay", "--will-message-expiry", "--user-property", "--message-expiry", "--content-type", "--response-topic", "--correlation-data", "--payload-format"}},
        {{"zarvoctl", "logs", "--tail", ""}, {}},
        // Both spellings of a flag hide both; options keep their case.
        {{"zarvoctl", "LOGS", "-f", "--"}, {"--log-file", "--tail"}},
        {{"zarvoctl", "sandbox", "profile", "init", "--force", "--user", "a", "--"},
         {"--profile-root", "--client-id", "--broker", "--tls", "--cafile", "--ws", "--mqtt-version"}},
        // Options the command refuses together: one given, the others are not offered.
        {{"zarvoctl", "sub", "--json", "-"},
         {"--user", "--topic", "-t", "--count", "-n", "--profile-root", "--cafile", "--client-id", "--qos", "--wait",
          "--raw", "--tls", "--ws",
          "--no-retained", "--retained-only", "--remove-retained", "--debug",
          "--keepalive", "--will-topic", "--will-message", "--will-qos", "--reconnect", "--session", "--will-retain", "--mqtt-version", "--session-expiry", "--will-delay", "--will-message-expiry", "--no-local", "--retain-as-published", "--retain-handling"}},
        {{"zarvoctl", "sub", "-v", "--"},
         {"--user", "--topic", "--count", "--profile-root", "--cafile", "--client-id", "--qos", "--wait", "--raw",
          "--tls", "--ws", "--no-retained", "--retained-only", "--remove-retained", "--debug",
          "--keepalive", "--will-topic", "--will-message", "--will-qos", "--reconnect", "--session", "--will-retain", "--mqtt-version", "--session-expiry", "--will-delay", "--will-message-expiry", "--no-local", "--retain-as-published", "--retain-handling"}},
        {{"zarvoctl", "sub", "--format", "%t", "--"},
         {"--user", "--topic", "--count", "--profile-root", "--cafile", "--client-id", "--qos", "--wait", "--raw",
          "--tls", "--ws", "--no-retained", "--retained-only", "--remove-retained", "--debug",
          "--keepalive", "--will-topic", "--will-message", "--will-qos", "--reconnect", "--session", "--will-retain", "--mqtt-version", "--session-expiry", "--will-delay", "--will-message-expiry", "--no-local", "--retain-as-published", "--retain-handling"}},
        {{"zarvoctl", "sub", "-n", "1", "--raw-payload", "--"},
         {"--user", "--topic", "--profile-root", "--cafile", "--client-id", "--qos", "--wait", "--raw", "--tls", "--ws",
          "--no-retained", "--retained-only", "--remove-retained", "--debug",
          "--keepalive", "--will-topic", "--will-message", "--will-qos", "--reconnect", "--session", "--will-retain", "--mqtt-version", "--session-expiry", "--will-delay", "--will-message-expiry", "--no-local", "--retain-as-published", "--retain-handling"}},
        {{"zarvoctl", "sub", "--retained-only", "--"},
         {"--user", "--topic", "--count", "--profile-root", "--cafile", "--client-id", "--qos", "--wait", "--format",
          "--raw", "--tls", "--ws", "--show-topic", "--json", "--raw-payload", "--remove-retained", "--debug",
          "--keepalive", "--will-topic", "--will-message", "--will-qos", "--reconnect", "--session", "--will-retain", "--mqtt-version", "--session-expiry", "--will-delay", "--will-message-expiry", "--no-local", "--retain-as-published", "--retain-handling"}},
        {{"zarvoctl", "pub", "--file", "f", "--"},
         {"--user", "--topic", "--interval", "--profile-root", "--cafile", "--client-id", "--qos", "--loop", "--raw",
          "--tls", "--ws", "--retain", "--debug",
          "--rate", "--keepalive", "--will-topic", "--will-message", "--will-qos", "--reconnect", "--session", "--will-retain", "--mqtt-version", "--session-expiry", "--will-delay", "--will-message-expiry", "--user-property", "--message-expiry", "--content-type", "--response-topic", "--correlation-data", "--payload-format"}},
        {{"zarvoctl", "pub", "--stdin", "-"},
         {"--user", "--topic", "-t", "--interval", "-i", "--profile-root", "--cafile", "--client-id", "--qos", "--raw",
          "--tls", "--ws", "--retain", "--debug",
          "--rate", "--keepalive", "--will-topic", "--will-message", "--will-qos", "--reconnect", "--session", "--will-retain", "--mqtt-version", "--session-expiry", "--will-delay", "--will-message-expiry", "--user-property", "--message-expiry", "--content-type", "--response-topic", "--correlation-data", "--payload-format"}},
        {{"zarvoctl", "pub", "-l", "--"},
         {"--user", "--topic", "--message", "--interval", "--profile-root", "--cafile", "--client-id", "--file",
          "--qos", "--raw", "--tls", "--ws", "--retain", "--debug",
          "--rate", "--keepalive", "--will-topic", "--will-message", "--will-qos", "--reconnect", "--session", "--will-retain", "--mqtt-version", "--session-expiry", "--will-delay", "--will-message-expiry", "--user-property", "--message-expiry", "--content-type", "--response-topic", "--correlation-data", "--payload-format"}},
        {{"zarvoctl", "pub", "--qos", ""}, {"0", "1", "2"}},
        {{"zarvoctl", "sub", "--qos", "2"}, {"2"}},
        {{"zarvoctl", "pub", "--mqtt-version", ""}, {"3.1.1", "5"}},
        {{"zarvoctl", "sub", "--retain-handling", ""}, {"0", "1", "2"}},
        {{"zarvoctl", "pub", "--payload-format", ""}, {"utf8"}},
        // Repeatable: offered again once given.
        {{"zarvoctl", "pub", "--user-property", "k=v", "--user-p"}, {"--user-property"}},
        {{"zarvoctl", "pub", "--content-type", "t", "--content-t"}, {}},
    };
    std::vector<Case> all = value_due;
    all.insert(all.end(), cases.begin(), cases.end());
    // The shells side by side, each with a home of its own.
    std::vector<std::future<void>> runs;
    for (const auto& shell : {BASH, STRICT_BASH, FISH}) {
        runs.push_back(std::async(std::launch::async, [shell, &all] { expect_cases(shell, all); }));
    }
    // zsh's _arguments takes a word that names an option as that option even where a value is due.
    expect_cases(ZSH, cases);
    for (auto& run : runs) run.get();
}

// --user completes the user names that have a profile.toml under the profile root: the
// --profile-root value on the line, else $ZARVO_SANDBOX_PROFILE_ROOT (even empty: the current
// folder), else $HOME/.zarvo/sandbox.
class UserCompletion : public ::testing::TestWithParam<Shell> {
protected:
    void SetUp() override {
        for (const auto* user : {"alice", "bob"}) profile(env_root, user);
        std::filesystem::create_directories(env_root / "carol");              // no profile.toml
        std::filesystem::create_directories(env_root / "dave/profile.toml");  // not a file
        write_file_bytes(env_root / "erin", "");
        write_file_bytes(env_root / "alice/credentials.toml", "token = \"secret\"\n");
        profile(line_root, "zed");
        profile(home_root, ".zarvo/sandbox/hank");
        profile(cwd, "cy");
    }

    static void profile(const TempDir& root, const std::string& user) {
        std::filesystem::create_directories(root / user);
        write_file_bytes(root / (user + "/profile.toml"), "");
    }

    TempDir env_root, line_root, home_root, cwd;
};

TEST_P(UserCompletion, FromTheEnvironmentRootOrTheOneOnTheLine) {
    const Words env_users = {"alice", "bob"};
    const std::vector<Case> cases = {
        {{"zarvoctl", "pub", "--user", ""}, env_users},
        {{"zarvoctl", "sub", "--user", "a"}, {"alice"}},
        {{"zarvoctl", "sandbox", "profile", "init", "--user", ""}, env_users},
        {{"zarvoctl", "sandbox", "profile", "check", "--user", ""}, env_users},
        {{"zarvoctl", "sandbox", "topic", "map", "--user", ""}, env_users},
        {{"zarvoctl", "pub", "--profile-root", line_root.path(), "--user", ""}, {"zed"}},
        {{"zarvoctl", "sandbox", "profile", "check", "--profile-root", line_root.path() + "/", "--user", ""}, {"zed"}},
        {{"zarvoctl", "sub", "--raw", "--profile-root", "~/.zarvo/sandbox", "--user", "h"}, {"hank"}},
        {{"zarvoctl", "pub", "--topic", ""}, {}},
    };
    expect_cases(GetParam(), cases,
                 {{"ZARVO_SANDBOX_PROFILE_ROOT=" + env_root.path(), "HOME=" + home_root.path()}, {}});
}

TEST_P(UserCompletion, FromHomeOrAnEmptyRoot) {
    const std::vector<Case> cases = {{{"zarvoctl", "pub", "--user", ""}, {"hank"}}};
    expect_cases(GetParam(), cases, {{"HOME=" + home_root.path()}, cwd.path()});
    const std::vector<Case> in_cwd = {{{"zarvoctl", "sub", "--user", ""}, {"cy"}}};
    expect_cases(GetParam(), in_cwd, {{"HOME=" + home_root.path(), "ZARVO_SANDBOX_PROFILE_ROOT="}, cwd.path()});
}

INSTANTIATE_TEST_SUITE_P(Shells, UserCompletion, ::testing::Values(BASH, STRICT_BASH, ZSH, FISH),
                         [](const auto& info) { return info.param.name; });

// Profile directories named with what a shell would otherwise split, expand, match as a pattern
// or run, and a second profile root whose own name needs quoting on the line.
class OddUserNames : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto* user : {"sp ab", "sp ac", "new\nline", "q'uo\"te", "back\\slash", "glob*[?]", "$(touch pwned)",
                                 "`touch pwned`", "-dash", "\xff\xfe", "a:b", "~tilde", "bang!", "caf\xc3\xa9"}) {
            profile(root.path(), user);
        }
        profile(cwd / "r: 'o\"ot", "zed");
    }

    // Nothing typed on the line or held in a name was run.
    void TearDown() override { EXPECT_FALSE(std::filesystem::exists(cwd / "pwned")); }

    static void profile(const std::string& root, const std::string& user) {
        std::filesystem::create_directories(root + "/" + user);
        write_file_bytes(root + "/" + user + "/profile.toml", "");
    }

    // A message word of every kind of quoting and escape, about 10 kB long.
    static std::string long_message() {
        std::string message;
        while (message.size() < 10000) message += "\"a\\\"b\"'c d'$'e\\tf\\'g'h\\ i\xc3\xa9";
        return message;
    }

    // "zarvoctl pub --user <typed>"
    static Case user(std::string typed, Words expected) {
        return {{"zarvoctl", "pub", "--user", std::move(typed)}, std::move(expected)};
    }

    // The relative root on the line, typed the same way in all three shells.
    static Case on_the_line_root() {
        return {{"zarvoctl", "sub", "--profile-root", "\"r: 'o\\\"ot\"", "--user", "z"}, {"zed"}};
    }

    ShellEnv env() const { return {{"ZARVO_SANDBOX_PROFILE_ROOT=" + root.path()}, cwd.path()}; }

    TempDir root, cwd;
};

// bash takes a candidate as the text to put on the line, so each comes quoted, in the quoting the
// typed prefix opened; readline replaces a word only from its last ':' on.
TEST_F(OddUserNames, BashQuotesEachNameForTheLine) {
    const Words all = {"sp\\ ab",
                       "sp\\ ac",
                       "$'new\\nline'",
                       "q\\'uo\\\"te",
                       "back\\\\slash",
                       "glob\\*\\[\\?\\]",
                       "\\$\\(touch\\ pwned\\)",
                       "\\`touch\\ pwned\\`",
                       "-dash",
                       "$'\\377\\376'",
                       "a:b",
                       "\\~tilde",
                       "bang\\!",
                       "$'caf\\303\\251'"};
    const std::vector<Case> cases = {
        user("", all),
        user("sp\\ a", {"sp\\ ab", "sp\\ ac"}),
        user("\"sp a", {"\"sp ab\"", "\"sp ac\""}),
        user("'sp a", {"'sp ab'", "'sp ac'"}),
        user("sp' 'a", {"sp\\ ab", "sp\\ ac"}),
        user("sp\" a", {"\" ab\"", "\" ac\""}),
        user("ne", {"$'new\\nline'"}),
        user("\"ne", {"\"new\"$'\\n'\"line\""}),
        user("$'new\\n", {"'new\\nline'"}),
        user("\"q'", {"\"q'uo\\\"te\""}),
        user("'q", {"'q'\\''uo\"te'"}),
        user("q\\'", {"q\\'uo\\\"te"}),
        user("\"bac", {"\"back\\\\slash\""}),
        user("'bac", {"'back\\slash'"}),
        user("$'back\\\\", {"'back\\\\slash'"}),
        user("\"$(", {"\"\\$(touch pwned)\""}),
        user("\"`", {"\"\\`touch pwned\\`\""}),
        user("gl", {"glob\\*\\[\\?\\]"}),
        user("-", {"-dash"}),
        user("$'\\377", {"'\\377\\376'"}),
        user("a:", {"b"}),
        user("~", {"\\~tilde"}),
        user("\"ban", {"\"bang\"\\!\"\""}),
        user("S", {}),
        on_the_line_root(),
        // A long line, its quotes and escapes across the blocks it is read in.
        {{"zarvoctl", "pub", "-m", long_message(), "--user", "\"sp a"}, {"\"sp ab\"", "\"sp ac\""}},
    };
    expect_cases(BASH, cases, env());
    expect_cases(STRICT_BASH, cases, env());
    // Text the locale can show stays as it is.
    auto utf8 = env();
    utf8.env.push_back("LANG=C.UTF-8");
    expect_cases(BASH,
                 {user("caf", {"caf\xc3\xa9"}), user("\"caf", {"\"caf\xc3\xa9\""}), user("$'\\377", {"'\\377\\376'"})},
                 utf8);
}

// fish takes each name as one candidate and escapes it itself when it is inserted. (It matches
// case-blind where nothing matches with case, by design.)
TEST_F(OddUserNames, FishOffersEachNameOnce) {
    const std::vector<Case> cases = {
        user("", {"sp\\ ab", "sp\\ ac", "new\\nline", "q\\'uo\\\"te", "back\\\\slash", "glob\\*\\[\\?\\]",
                  "\\$\\(touch\\ pwned\\)", "`touch\\ pwned`", "-dash", "\\Xff\\Xfe", "a:b", "~tilde", "bang!",
                  "caf\xc3\xa9"}),
        user("sp\\ a", {"sp\\ ab", "sp\\ ac"}),
        user("\"sp a", {"\"sp ab\"", "\"sp ac\""}),
        user("ne", {"new\\nline"}),
        user("-", {"-dash"}),
        on_the_line_root(),
    };
    expect_cases(FISH, cases, env());
}

// zsh takes each name as one match and quotes it itself when it is inserted.
TEST_F(OddUserNames, ZshOffersEachNameOnce) {
    const std::vector<Case> cases = {
        user("", {"sp ab", "sp ac", "new\nline", "q'uo\"te", "back\\slash", "glob*[?]", "$(touch pwned)",
                  "`touch pwned`", "-dash", "\xff\xfe", "a:b", "~tilde", "bang!", "caf\xc3\xa9"}),
        user("sp\\ a", {"sp ab", "sp ac"}),
        user("\"sp a", {"sp ab", "sp ac"}),
        user("'sp a", {"sp ab", "sp ac"}),
        user("ne", {"new\nline"}),
        user("\"q'", {"q'uo\"te"}),
        user("-", {"-dash"}),
        user("S", {}),
        on_the_line_root(),
    };
    expect_cases(ZSH, cases, env());
}

// An interactive bash on a pseudo-terminal, driven through zsh's zpty like zsh above: each line is
// typed and completed with Tab, then Ctrl+X Ctrl+R hands what is on the line to a function that
// writes the words bash reads from it to a file, a NUL after each.
const char* BASH_LINE_DRIVER = R"(zmodload zsh/zpty
zpty b bash --noprofile --rcfile ${(q)1} -i
local line n=0 dir=$2
shift 2
for text in "$@"; do
  (( n++ ))
  zpty -w b "out=${(q)dir}/$n; echo '<<'READY'>>'"
  while zpty -r b line; do [[ $line == *'<<READY>>'* ]] && break; done
  zpty -r -m b line '*<<PROMPT>>*'
  zpty -n -w b "$text"$'\t'$'\C-x\C-r'
done
zpty -w b 'echo "<<"DONE">>"; exit'
while zpty -r b line; do [[ $line == *'<<DONE>>'* ]] && break; done
zpty -d b
)";

// An unescaped pattern that matches nothing fails instead of standing for itself.
const char* BASH_LINE_RC = R"sh(PS1='<<PROMPT>>'
source "$ZARVO_COMPLETION"
bind 'set bell-style none'
shopt -s failglob
record() {
    local line=$READLINE_LINE
    READLINE_LINE= READLINE_POINT=0
    # In a subshell, so that a line left unfinished is an error here and not one for the next line.
    (eval "words=($line)" && printf '%s\0' "${words[@]}" >"$out") 2>"$out.err"
}
bind -x '"\C-x\C-r": record'
)sh";

// Accepting the one candidate leaves the name itself on the line, whatever quoting was typed; a
// path, quoted by readline itself, too.
TEST_F(OddUserNames, BashTabPutsTheExactNameOnTheLine) {
    const std::vector<std::pair<std::string, std::string>> typed_and_name = {
        {"\"sp ac", "sp ac"},  {"sp\" ab", "sp ab"},       {"ne", "new\nline"},
        {"\"ne", "new\nline"}, {"'ne", "new\nline"},       {"$'ne", "new\nline"},
        {"q", "q'uo\"te"},     {"\"q", "q'uo\"te"},        {"'q", "q'uo\"te"},
        {"$'q", "q'uo\"te"},   {"\"bac", "back\\slash"},   {"$'bac", "back\\slash"},
        {"gl", "glob*[?]"},    {"\"$(", "$(touch pwned)"}, {"\\`", "`touch pwned`"},
        {"-", "-dash"},        {"$'\\377", "\xff\xfe"},    {"a:", "a:b"},
        {"~", "~tilde"},       {"bang", "bang!"},          {"\"bang", "bang!"},
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> lines;
    for (const auto& [typed, name] : typed_and_name) {
        lines.push_back({"zarvoctl pub --user " + typed, {"zarvoctl", "pub", "--user", name}});
    }
    lines.push_back({"zarvoctl sub --profile-root \"r: 'o\\\"ot\" --user z",
                     {"zarvoctl", "sub", "--profile-root", "r: 'o\"ot", "--user", "zed"}});
    lines.push_back({"zarvoctl sub --profile-root \"r: '", {"zarvoctl", "sub", "--profile-root", "r: 'o\"ot/"}});
    lines.push_back({"zarvoctl doctor --data-dir " + root.path() + "/ne",
                     {"zarvoctl", "doctor", "--data-dir", root.path() + "/new\nline/"}});

    TempDir home;
    write_file_bytes(home / "bashrc", BASH_LINE_RC);
    write_file_bytes(home / "driver.zsh", BASH_LINE_DRIVER);
    std::vector<std::string> argv = {"/usr/bin/env", "zsh", "-f", home / "driver.zsh", home / "bashrc", home.path()};
    for (const auto& line : lines) argv.push_back(line.first);
    auto shell_env = env();
    shell_env.env.push_back("ZARVO_COMPLETION=" + COMPLETIONS + "zarvoctl.bash");
    shell_env.env.push_back("INPUTRC=/dev/null");
    const auto result = run_process(argv, shell_options(home, shell_env));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(result.timed_out);

    const auto read_if_there = [&](const std::string& path) {
        return std::filesystem::exists(path) ? read_file_bytes(path) : std::string();
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto n = std::to_string(i + 1);
        std::vector<std::string> words;
        std::istringstream text(read_if_there(home / n));
        for (std::string word; std::getline(text, word, '\0');) words.push_back(word);
        EXPECT_EQ(words, lines[i].second) << lines[i].first << ": " << read_if_there(home / (n + ".err"));
    }
}

// zsh shows what each service and firewall action prints.
TEST(ZshCompletion, DescribesTheServiceAndFirewallActions) {
    TempDir home;
    run_zsh({{{"zarvoctl", "service", ""}, {}}, {{"zarvoctl", "firewall", ""}, {}}}, home, {});
    const auto described = [&](int n) {
        Words lines;
        std::istringstream text(read_file_bytes(home / (std::to_string(n) + ".d")));
        for (std::string line; std::getline(text, line);) {
            std::string squeezed;
            for (char c : line) {
                if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += c;
            }
            lines.insert(squeezed);
        }
        return lines;
    };
    EXPECT_EQ(described(1), (Words{"install -- print the command that creates the broker service",
                                   "uninstall -- print the command that deletes the broker service",
                                   "start -- print the command that starts the broker service",
                                   "stop -- print the command that stops the broker service",
                                   "restart -- print the command that restarts the broker service",
                                   "status -- print the command that queries the broker service"}));
    EXPECT_EQ(described(2), (Words{"add -- print the commands that allow the broker ports",
                                   "remove -- print the commands that delete the broker firewall rules",
                                   "status -- print the commands that show the broker firewall rules"}));
}

}  // namespace

// The parser turns argument lists into commands with defaults, or into one of five usage errors.
#include <gtest/gtest.h>

#include <limits>

#include "app/cli.h"

using namespace zarvo;

namespace {

// Feeds argument lists to parse and checks either the exact error sentence or the fields of the
// command it returns. Refused lists go through error_of, which flattens a result to plain text, so
// tables of arguments and sentences can be compared in one loop. Accepted lists mostly go through
// parsed<T>, which also checks which alternative of the result's variant was chosen. The lists
// begin at the command word, with no program name in front. The tests share no state: each builds
// its own lists, and both helpers take them by value.
std::string error_of(std::vector<std::string> args) {
    auto result = parse(args);
    // The marker is not an error sentence, so one table can mix refused and accepted lists: a row
    // expecting it asserts that the parse succeeds.
    if (result) return "<parsed>";
    return result.error().message();
}

// Returns the command as a T once the parse has succeeded and its variant is found to hold that
// type. The checks are EXPECT and not ASSERT because a fatal gtest assertion returns void, which a
// function returning T cannot do. For the early return, T must be default-constructible.
template <class T>
T parsed(std::vector<std::string> args) {
    auto result = parse(args);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    // A failed parse holds no value to dereference. The failure is already recorded, so the caller
    // gets a default T.
    if (!result) return {};
    EXPECT_TRUE(std::holds_alternative<T>(*result));
    // If the parser chose another command, std::get throws std::bad_variant_access here, after the
    // failure above is recorded, so a caller never sees fields of the wrong command.
    return std::get<T>(*result);
}

// Also pins which error wins when several apply. Words are judged from left to right, and required
// options are looked at after that: {"pub", "-i", "0"} reports the interval although --user is
// missing, and {"pub", "--bogus", "--user"} reports --bogus and not the absent value. Required
// options are then reported in the order user, topic, message. Command words come back in lower
// case (Frobnicate gives frobnicate), while option names keep their case, so --User is an unknown
// option.
TEST(Parse, UsageErrorsRenderTheirFixedSentence) {
    // Number options differ in how they refuse a value. A bad --count reads as a missing value,
    // even for 4294967296, which is one past the largest 32-bit count. A bad --tail is quoted
    // back, as with 18446744073709551616, which is 2^64. A nan interval falls under the minimum
    // rule and not under "expected a number". For firewall, a surplus word is reported before the
    // action is judged: "open" alone is an unknown command, but "open now" complains about "now".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{""}, "unknown command: "},
        {{"Frobnicate"}, "unknown command: frobnicate"},
        {{"help", "me"}, "unexpected argument for help: me"},
        {{"--version", "x", "y"}, "unexpected argument for --version: x"},
        {{"sub", "--user", "a", "-t", "x", "-v", "--json"}, "unexpected argument for sub: --json cannot be combined with --show-topic"},
        {{"sub", "--user", "a", "-t", "x", "--remove-retained", "--no-retained"},
         "unexpected argument for sub: --remove-retained cannot be combined with --no-retained"},
        {{"-V", "now"}, "unexpected argument for -v: now"},
        {{"pub"}, "missing value for --user"},
        {{"pub", "--user", "a"}, "missing value for --topic"},
        {{"pub", "--user", "a", "-t", "t"}, "missing value for --message"},
        {{"pub", "--user", "a", "-t"}, "missing value for --topic"},
        {{"pub", "--bogus", "--user"}, "unknown option for pub: --bogus"},
        {{"pub", "--User", "a"}, "unknown option for pub: --User"},
        {{"pub", "--user=alice", "-t", "x", "-m", "y"}, "unknown option for pub: --user=alice"},
        {{"pub", "--user", "a", "-t", "x", "-m", "y", "extra"}, "unexpected argument for pub: extra"},
        {{"pub", "--user", "a", "-t", "x", "-m", "y", ""}, "unexpected argument for pub: "},
        {{"PUB", "--user", "a", "-t", "x", "-m", "y", "-i", "0.09"},
         "unexpected argument for pub: --interval must be at least 0.1 (broker limit: 10 msg/s)"},
        {{"pub", "-i", "0"}, "unexpected argument for pub: --interval must be at least 0.1 (broker limit: 10 msg/s)"},
        {{"pub", "-i", "-1"}, "unexpected argument for pub: --interval must be at least 0.1 (broker limit: 10 msg/s)"},
        {{"pub", "-i", "nan"}, "unexpected argument for pub: --interval must be at least 0.1 (broker limit: 10 msg/s)"},
        {{"pub", "-i", "abc"}, "unexpected argument for pub: --interval abc: expected a number"},
        {{"pub", "-i", "1s"}, "unexpected argument for pub: --interval 1s: expected a number"},
        {{"pub", "-i", ""}, "unexpected argument for pub: --interval : expected a number"},
        {{"pub", "-i", " 1"}, "unexpected argument for pub: --interval  1: expected a number"},
        {{"pub", "-i", "."}, "unexpected argument for pub: --interval .: expected a number"},
        {{"pub", "-i", "1e"}, "unexpected argument for pub: --interval 1e: expected a number"},
        {{"pub", "-i", "0x10"}, "unexpected argument for pub: --interval 0x10: expected a number"},
        {{"pub", "-i"}, "missing value for --interval"},
        {{"sub", "-n", "-1"}, "missing value for --count"},
        {{"sub", "-n", "4294967296"}, "missing value for --count"},
        {{"sub", "-n", "x"}, "missing value for --count"},
        {{"sub", "-n", "+"}, "missing value for --count"},
        {{"sub", "-n", "++1"}, "missing value for --count"},
        {{"sub", "--user", "a"}, "missing value for --topic"},
        {{"logs", "--tail", "-3"}, "unexpected argument for logs --tail: -3"},
        {{"logs", "--tail", "18446744073709551616"}, "unexpected argument for logs --tail: 18446744073709551616"},
        {{"logs", "--tail", "1 "}, "unexpected argument for logs --tail: 1 "},
        {{"logs", "x"}, "unexpected argument for logs: x"},
        {{"doctor", "--connect-timeout-ms", "5s"}, "unexpected argument for doctor --connect-timeout-ms: 5s"},
        {{"doctor", "--verbose"}, "unknown option for doctor: --verbose"},
        {{"config"}, "missing subcommand for config"},
        {{"config", "Validate"}, "unknown command: config validate"},
        {{"config", "check", "--config"}, "missing value for --config"},
        {{"config", "check", "x"}, "unexpected argument for config check: x"},
        {{"sandbox"}, "missing subcommand for sandbox"},
        {{"sandbox", "user"}, "unknown command: sandbox user"},
        {{"sandbox", "profile"}, "missing subcommand for sandbox profile"},
        {{"sandbox", "profile", "Delete"}, "unknown command: sandbox profile delete"},
        {{"sandbox", "topic"}, "missing subcommand for sandbox topic"},
        {{"sandbox", "topic", "list"}, "unknown command: sandbox topic list"},
        {{"sandbox", "topic", "map", "--user", "a", "-t", "x"}, "unknown option for sandbox topic map: -t"},
        {{"sandbox", "profile", "init"}, "missing value for --user"},
        {{"sandbox", "profile", "check", "--force"}, "unknown option for sandbox profile check: --force"},
        {{"sandbox", "profile", "init", "--user", "a", "b"}, "unexpected argument for sandbox profile init: b"},
        {{"service"}, "missing subcommand for service"},
        {{"service", "Reload"}, "unknown command: service reload"},
        {{"service", "START", "now"}, "unexpected argument for service start: now"},
        {{"firewall"}, "missing subcommand for firewall"},
        {{"firewall", "open"}, "unknown command: firewall open"},
        {{"firewall", "open", "now"}, "unexpected argument for firewall open: now"},
        {{"firewall", "bogus", "x"}, "unexpected argument for firewall bogus: x"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing row, and the
    // printed argument list tells which row it was.
    for (const auto& [args, expected] : cases) {
        EXPECT_EQ(error_of(args), expected) << "arguments: " << ::testing::PrintToString(args);
    }
}

// An empty argument list counts as a request for help and not as an error. The first word is
// matched without regard to case, so -V and --VERSION both reach Version, which is why the usage
// error for {"-V", "now"} names -v.
TEST(Parse, NoArgumentsAndHelpWordsGiveHelp) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"-H"}, {"--HELP"}, {"Help"}}) {
        // The returned value is dropped on purpose: parsed itself checks the success and the
        // alternative.
        parsed<Help>(args);
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"-V"}, {"--VERSION"}}) {
        parsed<Version>(args);
    }
}

// Without --loop the mode is PubOnce. With it the mode is PubLoop, whose interval is 1000 ms when
// no -i is given. The message stays text even where it looks like a number, so "21.5" is compared
// as a string.
TEST(Parse, PubTakesOptionsVerbatimWithDefaults) {
    const auto pub = parsed<Pub>({"Pub", "--user", "alice", "--topic", "sensors/temp", "-m", "21.5"});
    EXPECT_EQ(pub.connection.username, "alice");
    EXPECT_EQ(pub.topic, "sensors/temp");
    EXPECT_EQ(std::get<MessageText>(pub.payload).text, "21.5");
    EXPECT_TRUE(std::holds_alternative<PubOnce>(pub.mode));
    EXPECT_FALSE(pub.connection.raw);
    EXPECT_FALSE(pub.connection.profile_root);
    EXPECT_EQ(std::get<PubLoop>(parsed<Pub>({"pub", "--user", "a", "-t", "x", "-m", "y", "-l"}).mode).interval_ms,
              1000u);

    // A repeated option is no error: the last --user replaces the first, and giving a flag under
    // both of its spellings, -l and --loop, has the same effect as giving it once.
    const auto last_wins = parsed<Pub>({"pub", "--user", "a", "--user", "b", "-t", "x", "-m", "y", "-l", "--loop",
                                        "--raw", "--profile-root", "/p"});
    EXPECT_EQ(last_wins.connection.username, "b");
    EXPECT_TRUE(std::holds_alternative<PubLoop>(last_wins.mode));
    EXPECT_TRUE(last_wins.connection.raw);
    EXPECT_EQ(last_wins.connection.profile_root, "/p");

    // An option that takes a value consumes the next word whatever it looks like. Here --user
    // takes the first -t as the name, so the second -t is the one that introduces the topic x.
    // Treating words with a leading dash as options first would break this.
    const auto dash_value = parsed<Pub>({"pub", "--user", "-t", "-t", "x", "-m", "y"});
    EXPECT_EQ(dash_value.connection.username, "-t");
    EXPECT_EQ(dash_value.topic, "x");
}

// The interval is typed in seconds and stored in milliseconds. 0.1234 is 123.4 ms and gives 123,
// while 0.1005 is 100.5 ms and the half goes up to 101. The value 0.100499999999999999 lies 1e-18
// below that half, closer than neighbouring doubles are near 0.1, so a double cannot be counted on
// to keep the two apart, yet the result must be 100. Values too large for 64 bits give the
// maximum: 18446744073709551.616 s is 2^64 ms, one past it.
TEST(Parse, IntervalRoundsHalvesAwayAndSaturates) {
    // The exponent is part of the value before the lower limit of 0.1 is applied: 0.0005e3 is 0.5
    // s and passes, though 0.0005 alone would be too small. A bare leading or trailing point is
    // accepted as long as there is a digit, as in +.5 and 1., whereas a lone point is refused in
    // the usage error table.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"0.1", 100},
        {"1", 1000},
        {"2.5", 2500},
        {"0.1234", 123},
        {"0.0005e3", 500},
        {"0.1005", 101},
        {"0.100499999999999999", 100},
        {"4503599627370.497", 4503599627370497},  // odd and past 2^52 ms: adding a half would round up
        {"1e3", 1000000},
        {"+.5", 500},
        {"2.5e-1", 250},
        {"1.", 1000},
        {"inf", std::numeric_limits<std::uint64_t>::max()},
        {"Infinity", std::numeric_limits<std::uint64_t>::max()},
        {"1e400", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551.616", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& [value, expected] : cases) {
        // The -l is needed because interval_ms lives in PubLoop: in the default PubOnce mode
        // std::get would throw.
        EXPECT_EQ(std::get<PubLoop>(parsed<Pub>({"pub", "--user", "a", "-t", "x", "-m", "y", "-l", "-i", value}).mode)
                      .interval_ms,
                  expected)
            << "interval " << value;
    }
}

TEST(Parse, SubCountAcceptsPlusAndLeadingZeros) {
    // The count is an optional, and an empty optional never equals a number, so this one
    // comparison checks both that a count was stored and that it is 0.
    EXPECT_EQ(parsed<Sub>({"sub", "--user", "a", "-t", "x", "-n", "0"}).count, 0u);
    EXPECT_EQ(parsed<Sub>({"sub", "--user", "a", "-t", "x", "-n", "+7"}).count, 7u);
    EXPECT_EQ(parsed<Sub>({"sub", "--user", "a", "-t", "x", "--count", "007"}).count, 7u);
    // The largest count accepted, 2^32 - 1. The next number up is in the usage error table.
    EXPECT_EQ(parsed<Sub>({"sub", "--user", "a", "-t", "x", "-n", "4294967295"}).count, 4294967295u);
    // Tests for absence and not for zero: without -n the optional is empty, which stays distinct
    // from an explicit 0.
    EXPECT_FALSE(parsed<Sub>({"sub", "--user", "a", "-t", "x"}).count);
}

// Defaults apply only where the option is absent: --tail falls back to 50 and --connect-timeout-ms
// to 500, but an explicit 0 is kept as 0 for both. Code that used 0 to mean "not given" would fail
// here.
TEST(Parse, OperatorCommandsKeepDefaultsAndBounds) {
    const auto logs = parsed<Logs>({"logs", "-f", "--follow"});
    EXPECT_TRUE(logs.follow);
    EXPECT_EQ(logs.tail, 50u);
    EXPECT_FALSE(logs.log_file);
    EXPECT_EQ(parsed<Logs>({"logs", "--tail", "0"}).tail, 0u);
    // This is 2^64 - 1, the top of the range. A tail one higher is refused and not clamped, unlike
    // an interval, which saturates.
    EXPECT_EQ(parsed<Logs>({"logs", "--tail", "18446744073709551615"}).tail, std::numeric_limits<std::uint64_t>::max());

    const auto doctor = parsed<Doctor>({"doctor", "--connect-timeout-ms", "0", "--skip-reachability", "--config", "c",
                                        "--data-dir", "d", "--log-dir", "l"});
    EXPECT_EQ(doctor.connect_timeout_ms, 0u);
    EXPECT_TRUE(doctor.skip_reachability);
    EXPECT_EQ(doctor.config_path, "c");
    EXPECT_EQ(doctor.data_dir, "d");
    EXPECT_EQ(doctor.log_dir, "l");
    EXPECT_EQ(parsed<Doctor>({"doctor"}).connect_timeout_ms, 500u);

    EXPECT_FALSE(parsed<ConfigCheck>({"config", "CHECK"}).config_path);
    // A path may begin with a dash, since the word after --config is taken as its value without
    // being looked up as an option.
    EXPECT_EQ(parsed<ConfigCheck>({"config", "check", "--config", "-x"}).config_path, "-x");
}

// Case is ignored for the words that choose the command at all three levels, such as SANDBOX
// PROFILE INIT. The options after them are written in their exact case, as elsewhere.
TEST(Parse, SandboxWordsAreCaseInsensitive) {
    const auto init = parsed<SandboxProfileInit>(
        {"SANDBOX", "PROFILE", "INIT", "--user", "a", "--client-id", "c", "--force", "--profile-root", "/r"});
    EXPECT_EQ(init.username, "a");
    EXPECT_EQ(init.client_id, "c");
    EXPECT_TRUE(init.force);
    EXPECT_EQ(init.profile_root, "/r");

    EXPECT_EQ(parsed<SandboxProfileCheck>({"sandbox", "profile", "check", "--user", "b"}).username, "b");

    const auto map = parsed<SandboxTopicMap>({"sandbox", "Topic", "MAP", "--user", "a", "--topic", "x", "--subscribe"});
    EXPECT_EQ(map.topic, "x");
    EXPECT_TRUE(map.subscribe);
    EXPECT_FALSE(map.raw);
}

// Paths and the pub message keep the argument's bytes; every other text, and every usage error, is UTF-8
// with U+FFFD for what is not (topics and client ids that are not UTF-8 are refused: see below).
TEST(Parse, PathsAndTheMessageKeepTheirBytesOtherTextIsLossy) {
    // The second message byte is written as \x41 because a hex escape takes in every hex digit
    // that follows: a plain A after \xff would become part of that escape and not a character of
    // its own.
    const auto pub =
        parsed<Pub>({"pub", "--user", "a\xff", "-t", "t", "-m", "\xff\x41", "--profile-root", "r\xfe"});
    // The invalid byte becomes one replacement character and the command is still accepted: a user
    // name is repaired, not refused.
    EXPECT_EQ(pub.connection.username, "a\uFFFD");
    EXPECT_EQ(std::get<MessageText>(pub.payload).text, "\xff\x41");
    EXPECT_EQ(pub.connection.profile_root, "r\xfe");
    EXPECT_EQ(parsed<Sub>({"sub", "--user", "a", "-t", "x", "--profile-root", "r\xff"}).connection.profile_root,
              "r\xff");
    // Here a client id with a bad byte is repaired to U+FFFD, while pub and sub refuse the same
    // kind of value. Sharing one check between the commands would change one of these two
    // behaviours.
    const auto init = parsed<SandboxProfileInit>(
        {"sandbox", "profile", "init", "--user", "a", "--client-id", "c\xff", "--profile-root", "r\xff"});
    EXPECT_EQ(init.client_id, "c\uFFFD");
    EXPECT_EQ(init.profile_root, "r\xff");
    // 0xC3 opens a two-byte UTF-8 sequence, so standing alone it is incomplete. As a path it must
    // still come through untouched.
    EXPECT_EQ(parsed<SandboxProfileCheck>({"sandbox", "profile", "check", "--user", "a", "--profile-root", "\xc3"})
                  .profile_root,
              "\xc3");
    EXPECT_EQ(parsed<ConfigCheck>({"config", "check", "--config", "b\xff.toml"}).config_path, "b\xff.toml");
    EXPECT_EQ(parsed<Logs>({"logs", "--log-file", "l\xff"}).log_file, "l\xff");
    const auto doctor = parsed<Doctor>({"doctor", "--config", "c\xff", "--data-dir", "d\xff", "--log-dir", "l\xff"});
    EXPECT_EQ(doctor.config_path, "c\xff");
    EXPECT_EQ(doctor.data_dir, "d\xff");
    EXPECT_EQ(doctor.log_dir, "l\xff");

    const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
        {{"pub\xff"}, "unknown command: pub\uFFFD"},
        {{"config", "check", "--config", "b", "\xff"}, "unexpected argument for config check: \uFFFD"},
        {{"logs", "--log-file", "l", "--\xff"}, "unknown option for logs: --\uFFFD"},
        {{"logs", "--tail", "1\xff"}, "unexpected argument for logs --tail: 1\uFFFD"},
        {{"pub", "-i", "\xff"}, "unexpected argument for pub: --interval \uFFFD: expected a number"},
    };
    for (const auto& [args, expected] : errors) {
        EXPECT_EQ(error_of(args), expected) << "arguments: " << ::testing::PrintToString(args);
    }
}

// Action words are matched without regard to case and become enumeration values, so ReStart gives
// Restart. A word outside the set, such as Reload, ends as an unknown command instead.
TEST(Parse, ActionWordsMapToTheirEnumerations) {
    EXPECT_EQ(parsed<Firewall>({"firewall", "Status"}).action, FirewallAction::Status);
    EXPECT_EQ(parsed<Firewall>({"FIREWALL", "remove"}).action, FirewallAction::Remove);
    EXPECT_EQ(parsed<Service>({"service", "ReStart"}).action, ServiceAction::Restart);
    EXPECT_EQ(parsed<Service>({"service", "uninstall"}).action, ServiceAction::Uninstall);
}

TEST(Parse, PayloadSourcesQosRetainAndWaitBelongToPubAndSub) {
    const std::vector<std::string> pub = {"pub", "--user", "a", "-t", "x"};
    const std::vector<std::string> sub = {"sub", "--user", "a", "-t", "x"};
    // Takes both lists by value and returns the extended copy, so the shared base lists stay as
    // they are for the next row. The added words go at the end, after the base's complete options.
    const auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // Two payload sources are refused whichever comes first on the line. The option named is not
    // always the later one typed: --stdin-lines is named although --stdin follows it. In both rows
    // it is the one further along in the sentence's own list. A QoS must be exactly one of the
    // three digits, so 01 is refused. For --wait the smallest step is one millisecond: 0.0004 s is
    // 0.4 ms and too short, while 0.001 is accepted further down.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {with(pub, {"--qos", "1"}), "missing value for --message"},
        {with(pub, {"--retain"}), "missing value for --message"},
        {with(pub, {"-m", "m", "--file", "f"}),
         "unexpected argument for pub: --file: only one of --message, --file, --stdin, --stdin-lines may be given"},
        {with(pub, {"--stdin-lines", "--stdin"}),
         "unexpected argument for pub: --stdin-lines: only one of --message, --file, --stdin, --stdin-lines may be given"},
        {with(pub, {"--stdin", "--loop"}), "unexpected argument for pub: --loop works only with --message or --file"},
        {with(pub, {"--stdin-lines", "-l"}), "unexpected argument for pub: --loop works only with --message or --file"},
        {with(pub, {"--file"}), "missing value for --file"},
        {with(pub, {"-m", "m", "--qos", "3"}), "unexpected argument for pub: --qos 3: expected 0, 1 or 2"},
        {with(pub, {"-m", "m", "--qos", "01"}), "unexpected argument for pub: --qos 01: expected 0, 1 or 2"},
        {with(pub, {"-m", "m", "--qos", ""}), "unexpected argument for pub: --qos : expected 0, 1 or 2"},
        {with(sub, {"--qos", "-1"}), "unexpected argument for sub: --qos -1: expected 0, 1 or 2"},
        {with(sub, {"--wait", "0"}), "unexpected argument for sub: --wait must be at least 0.001"},
        {with(sub, {"--wait", "0.0004"}), "unexpected argument for sub: --wait must be at least 0.001"},
        {with(sub, {"--wait", "nan"}), "unexpected argument for sub: --wait must be at least 0.001"},
        {with(sub, {"--wait", "1s"}), "unexpected argument for sub: --wait 1s: expected a number"},
        {with(sub, {"--wait"}), "missing value for --wait"},
        // Each option belongs to its own command only.
        {with(sub, {"--retain"}), "unknown option for sub: --retain"},
        {with(sub, {"--file", "f"}), "unknown option for sub: --file"},
        {with(sub, {"--stdin"}), "unknown option for sub: --stdin"},
        {with(sub, {"--stdin-lines"}), "unknown option for sub: --stdin-lines"},
        {with(pub, {"-m", "m", "--wait", "1"}), "unknown option for pub: --wait"},
        {{"sandbox", "topic", "map", "--user", "a", "--topic", "x", "--qos", "1"},
         "unknown option for sandbox topic map: --qos"},
        {{"doctor", "--retain"}, "unknown option for doctor: --retain"},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(error_of(args), expected) << args.back();

    // An empty message still counts as a payload: -m "" gives a MessageText with no bytes and not
    // the missing value error. Testing the text for emptiness to see whether -m was given would
    // break this.
    const Pub defaults = parsed<Pub>(with(pub, {"-m", ""}));
    // ASSERT stops the test here, before std::get on the next line could throw on another payload
    // type.
    ASSERT_TRUE(std::holds_alternative<MessageText>(defaults.payload));
    EXPECT_EQ(std::get<MessageText>(defaults.payload).text, "");
    EXPECT_EQ(defaults.delivery.qos, 1);
    EXPECT_FALSE(defaults.delivery.retain);
    // --loop is accepted with a file as it is with a message, while both stdin sources refuse it.
    // QoS 0 must survive as a given value and not turn back into the default of 1.
    const Pub file = parsed<Pub>(with(pub, {"--file", "\xff/data.bin", "--qos", "0", "--retain", "--loop"}));
    ASSERT_TRUE(std::holds_alternative<PayloadFile>(file.payload));
    EXPECT_EQ(std::get<PayloadFile>(file.payload).path, "\xff/data.bin");
    EXPECT_EQ(file.delivery.qos, 0);
    EXPECT_TRUE(file.delivery.retain);
    EXPECT_TRUE(std::holds_alternative<StdinByLine>(parsed<Pub>(with(pub, {"--stdin-lines", "--qos", "2"})).payload));
    EXPECT_TRUE(std::holds_alternative<WholeStdin>(parsed<Pub>(with(pub, {"--stdin"})).payload));
    // The last of several values of one source wins, as with any option.
    EXPECT_EQ(std::get<MessageText>(parsed<Pub>(with(pub, {"-m", "a", "-m", "b"})).payload).text, "b");

    // No --wait leaves the optional empty, so a missing limit can be told apart from any number of
    // milliseconds.
    EXPECT_EQ(parsed<Sub>(sub).wait_ms, std::nullopt);
    EXPECT_EQ(parsed<Sub>(sub).qos, 1);
    EXPECT_EQ(parsed<Sub>(with(sub, {"--wait", "2.5", "--qos", "2"})).wait_ms, 2500u);
    EXPECT_EQ(parsed<Sub>(with(sub, {"--wait", "0.001"})).wait_ms, 1u);
    // An infinite wait saturates to the largest 64-bit value, as an interval does, so it still
    // counts as given and differs from the empty optional above.
    EXPECT_EQ(parsed<Sub>(with(sub, {"--wait", "inf"})).wait_ms, std::numeric_limits<std::uint64_t>::max());
}

// Pace, reconnection, session, keep-alive and the will: their values, their limits and what they need.
TEST(Parse, StreamPaceConnectionAndWillOptions) {
    const std::vector<std::string> pub = {"pub", "--user", "a", "-t", "x"};
    const std::vector<std::string> sub = {"sub", "--user", "a", "-t", "x"};
    const auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // The base for the rows that need a stream: --rate is refused without --stdin-lines, so
    // building those rows on pub alone would yield that error and hide the one being tested.
    const std::vector<std::string> lines = with(pub, {"--stdin-lines"});
    // A rate is stricter than an interval. Infinity, and 1e999, which is too large for a double,
    // are refused and not saturated, and nan is "expected a number" where an interval reports its
    // minimum. Zero in any spelling, such as 0e9, is a number but not above 0. Keep-alive stops at
    // 65535, the largest 16-bit value, and takes whole numbers only. The message, QoS and retain
    // options of a will are each refused without --will-topic, so a will cannot exist without a
    // topic.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {with(lines, {"--rate", "0"}), "unexpected argument for pub: --rate must be above 0"},
        {with(lines, {"--rate", "-5"}), "unexpected argument for pub: --rate must be above 0"},
        {with(lines, {"--rate", "0e9"}), "unexpected argument for pub: --rate must be above 0"},
        {with(lines, {"--rate", "nan"}), "unexpected argument for pub: --rate nan: expected a number"},
        {with(lines, {"--rate", "-inf"}), "unexpected argument for pub: --rate -inf: expected a number"},
        {with(lines, {"--rate", "Infinity"}), "unexpected argument for pub: --rate Infinity: expected a number"},
        {with(lines, {"--rate", "1e999"}), "unexpected argument for pub: --rate 1e999: expected a number"},
        {with(lines, {"--rate", "ten"}), "unexpected argument for pub: --rate ten: expected a number"},
        {with(lines, {"--rate", ""}), "unexpected argument for pub: --rate : expected a number"},
        {with(lines, {"--rate"}), "missing value for --rate"},
        {with(pub, {"-m", "m", "--rate", "5"}), "unexpected argument for pub: --rate works only with --stdin-lines"},
        {with(pub, {"-m", "m", "--reconnect"}),
         "unexpected argument for pub: --reconnect works only with --stdin-lines or --loop"},
        {with(pub, {"--file", "f", "--reconnect"}),
         "unexpected argument for pub: --reconnect works only with --stdin-lines or --loop"},
        {with(lines, {"--keepalive", "65536"}), "unexpected argument for pub: --keepalive 65536: expected 0 to 65535"},
        {with(sub, {"--keepalive", "-1"}), "unexpected argument for sub: --keepalive -1: expected 0 to 65535"},
        {with(sub, {"--keepalive", "1.5"}), "unexpected argument for sub: --keepalive 1.5: expected 0 to 65535"},
        {with(sub, {"--will-qos", "3", "--will-topic", "w"}),
         "unexpected argument for sub: --will-qos 3: expected 0, 1 or 2"},
        {with(sub, {"--will-message", "bye"}), "unexpected argument for sub: --will-message needs --will-topic"},
        {with(lines, {"--will-qos", "1"}), "unexpected argument for pub: --will-qos needs --will-topic"},
        {with(sub, {"--will-retain"}), "unexpected argument for sub: --will-retain needs --will-topic"},
        {with(sub, {"--rate", "5"}), "unknown option for sub: --rate"},
    };
    for (const auto& [args, expected] : cases) {
        EXPECT_EQ(error_of(args), expected) << ::testing::PrintToString(args);
    }

    const Pub defaults = parsed<Pub>(lines);
    EXPECT_EQ(std::get<PubStream>(defaults.mode).rate, std::nullopt);
    EXPECT_EQ(defaults.connection.keepalive_s, 30);
    // Without any will option the will is absent altogether, and not present with an empty topic,
    // so code reading it has to test for it first.
    EXPECT_FALSE(defaults.connection.reconnect || defaults.connection.session || defaults.connection.will);
    const Pub stream =
        parsed<Pub>(with(lines, {"--rate", "2.5", "--reconnect", "--session", "--keepalive", "0", "--will-topic",
                                 "gone", "--will-message", "\xff", "--will-qos", "2", "--will-retain"}));
    // Refers into stream, which therefore has to outlive these checks. The rate is an optional, so
    // its presence is asserted before it is dereferenced.
    const auto& rate = std::get<PubStream>(stream.mode).rate;
    ASSERT_TRUE(rate);
    // Exact comparison is sound here because 2.5 has an exact binary form.
    EXPECT_EQ(rate->per_s, 2.5);
    // The text as typed is kept beside the number, so it can be shown again without being
    // formatted anew.
    EXPECT_EQ(rate->typed, "2.5");
    const Connection& connection = stream.connection;
    ASSERT_TRUE(connection.will);
    EXPECT_TRUE(connection.reconnect && connection.session && connection.will->retain);
    // A keep-alive of 0 is inside the range and must not be replaced by the default of 30.
    EXPECT_EQ(connection.keepalive_s, 0);
    EXPECT_EQ(connection.will->topic, "gone");
    EXPECT_EQ(connection.will->message, "\xff");  // bytes, like -m
    EXPECT_EQ(connection.will->qos, 2);
    // --reconnect needs something that goes on sending: with -m it is refused for a single message
    // but accepted once --loop is there. The interval of 0.5 s is stored as 500 ms.
    const Pub loop = parsed<Pub>(with(pub, {"-m", "m", "--loop", "-i", "0.5", "--reconnect"}));
    EXPECT_TRUE(loop.connection.reconnect);
    EXPECT_EQ(std::get<PubLoop>(loop.mode).interval_ms, 500u);
    // sub takes --reconnect with no further condition, and 65535 is the highest keep-alive
    // accepted.
    const Sub subscriber = parsed<Sub>(with(sub, {"--reconnect", "--session", "--keepalive", "65535"}));
    EXPECT_TRUE(subscriber.connection.reconnect && subscriber.connection.session);
    EXPECT_EQ(subscriber.connection.keepalive_s, 65535);
}

// An empty --cafile (an unset variable in a script) would otherwise mean the wider system trust store.
TEST(Parse, AnEmptyCafileIsAUsageError) {
    // The value is refused with and without --tls, so the outcome does not depend on whether
    // another option switches TLS on.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"pub", "--user", "a", "-t", "x", "-m", "m", "--cafile", ""},
         "unexpected argument for pub: --cafile must not be empty"},
        {{"pub", "--user", "a", "--tls", "--cafile", "", "-t", "x", "-m", "m"},
         "unexpected argument for pub: --cafile must not be empty"},
        {{"sub", "--user", "a", "-t", "x", "--cafile", ""}, "unexpected argument for sub: --cafile must not be empty"},
        // Refused where it is met, as other values are: neither a later value nor a missing --user hides it.
        {{"sub", "--cafile", "", "--cafile", "ca.pem"}, "unexpected argument for sub: --cafile must not be empty"},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(error_of(args), expected) << ::testing::PrintToString(args);
}

}  // namespace

namespace {

// A client id, topic or will topic the broker would refuse (not UTF-8, a control character, a
// non-character) is refused here, where it can be named, and never sent.
TEST(Parse, TextTheBrokerRefusesIsAUsageErrorNamingTheValue) {
    // The pub base carries a message but no topic, and the sub base has no topic either, so that
    // each row supplies the topic itself and may make it the faulty value.
    const std::vector<std::string> pub = {"pub", "--user", "a", "-m", "m"};
    const std::vector<std::string> sub = {"sub", "--user", "a"};
    const auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // Control characters appear in the sentence as an escape of their code point, not of their
    // bytes: U+0085 is sent as the two bytes C2 85 but shown as \x85. Non-characters are left as
    // they are in the quoted value and named by number. The literal "a\xff" "b" is split because b
    // is a hex digit and would otherwise be read into the escape.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        // Two ids that would reach the broker as one.
        {with(pub, {"-t", "x", "--client-id", "dev\xff"}),
         "unexpected argument for pub: --client-id 'dev\uFFFD': not UTF-8"},
        {with(sub, {"-t", "x", "--client-id", "dev\xfe"}),
         "unexpected argument for sub: --client-id 'dev\uFFFD': not UTF-8"},
        {with(pub, {"-t", "x", "--will-topic", "a\xff" "b"}),
         "unexpected argument for pub: --will-topic 'a\uFFFDb': not UTF-8"},
        {with(pub, {"-t", "t\xfe"}), "unexpected argument for pub: --topic 't\uFFFD': not UTF-8"},
        {with(sub, {"-t", "a/\xc3"}), "unexpected argument for sub: --topic 'a/\uFFFD': not UTF-8"},
        {with(sub, {"-t", "x", "--client-id", "dev\x01"}),
         "unexpected argument for sub: --client-id 'dev\\x01': holds the control character U+0001, which the "
         "broker refuses"},
        {with(pub, {"-t", "x", "--client-id", "d\x7f"}),
         "unexpected argument for pub: --client-id 'd\\x7f': holds the control character U+007F, which the "
         "broker refuses"},
        {with(sub, {"-t", "a/\xc2\x85"}),
         "unexpected argument for sub: --topic 'a/\\x85': holds the control character U+0085, which the broker "
         "refuses"},
        {with(sub, {"-t", "a/\xc2\x9f/#"}),
         "unexpected argument for sub: --topic 'a/\\x9f/#': holds the control character U+009F, which the broker "
         "refuses"},
        {with(pub, {"-t", "line\nfeed"}),
         "unexpected argument for pub: --topic 'line\\x0afeed': holds the control character U+000A, which the "
         "broker refuses"},
        {with(sub, {"-t", "x", "--will-topic", "w\x1b[2J"}),
         "unexpected argument for sub: --will-topic 'w\\x1b[2J': holds the control character U+001B, which the "
         "broker refuses"},
        {with(pub, {"-t", "x", "--will-topic", "w\xef\xbf\xbf"}),
         "unexpected argument for pub: --will-topic 'w\xef\xbf\xbf': holds the non-character U+FFFF, which the "
         "broker refuses"},
        {with(sub, {"-t", "x", "--client-id", "d\xef\xb7\x90"}),
         "unexpected argument for sub: --client-id 'd\xef\xb7\x90': holds the non-character U+FDD0, which the "
         "broker refuses"},
        {with(sub, {"-t", "\xf0\x9f\xbf\xbe"}),
         "unexpected argument for sub: --topic '\xf0\x9f\xbf\xbe': holds the non-character U+1FFFE, which the "
         "broker refuses"},
        // Text the broker takes: no-break space, a private-use character, a line separator, any letter.
        {with(pub, {"-t", "a\xc2\xa0", "--client-id", "d\xee\x80\x80", "--will-topic", "\xe2\x80\xa8\xc3\xa9"}),
         "<parsed>"},
        {with(sub, {"-t", "\xc3\xa9/+", "--client-id", "\xe4\xb8\xad"}), "<parsed>"},
    };
    // The accepted rows are checked through the <parsed> marker, so this loop also guards against
    // refusing too much.
    for (const auto& [args, expected] : cases) EXPECT_EQ(error_of(args), expected) << ::testing::PrintToString(args);
}

// A zero-length client id needs a clean session: a broker refuses one that asks to keep its session
// (BadClientId), and a QoS 2 stream that reconnects keeps its session.
TEST(Parse, AnEmptyClientIdWithAKeptSessionIsAUsageError) {
    // With pub, an empty id is refused without --session only when QoS 2 and --reconnect come
    // together: the rows that lower the QoS to 1 or drop --reconnect both parse. An explicit
    // --session is enough by itself, at the default QoS of 1 too. For sub, --reconnect alone with
    // an empty id is accepted.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"pub", "--user", "a", "-t", "x", "--stdin-lines", "--qos", "2", "--reconnect", "--client-id", ""},
         "unexpected argument for pub: --client-id '' with --reconnect at --qos 2: a QoS 2 stream that reconnects "
         "keeps its session, and a broker keeps none for an empty client id"},
        {{"pub", "--user", "a", "-t", "x", "-m", "m", "--session", "--client-id", ""},
         "unexpected argument for pub: --client-id '' with --session: a broker keeps no session for an empty "
         "client id"},
        {{"sub", "--user", "a", "-t", "x", "--client-id", "", "--session"},
         "unexpected argument for sub: --client-id '' with --session: a broker keeps no session for an empty "
         "client id"},
        {{"pub", "--user", "a", "-t", "x", "--stdin-lines", "--qos", "1", "--reconnect", "--client-id", ""},
         "<parsed>"},
        {{"pub", "--user", "a", "-t", "x", "--stdin-lines", "--qos", "2", "--client-id", ""}, "<parsed>"},
        {{"sub", "--user", "a", "-t", "x", "--client-id", "", "--reconnect"}, "<parsed>"},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(error_of(args), expected) << ::testing::PrintToString(args);
}

}  // namespace

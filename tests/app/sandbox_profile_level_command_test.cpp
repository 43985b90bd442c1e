// sandbox profile init --mqtt-version: the level stored in profile.toml, shown by check and list, and a
// hand-edited one pub and sub would not understand refused naming the file and the key; run as the real
// binary against temporary folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace {

// Stored by init as a credential, which is why list is expected to say present-redacted.
const std::string TOKEN_ENV = "ZARVO_SANDBOX_CREDENTIAL_TOKEN=tok-5e77a1";
const std::string PROFILE_START = "# Zarvo sandbox profile (non-secret)\nusername = \"alice\"\n"
                                  "namespace = \"sandbox/alice\"\nclient_id = \"alice\"\n";

// zarvoctl under umask 002, with PATH and `env` as its whole environment.
ProcessResult zarvoctl(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    RunOptions options;
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.timeout_ms = 10000;
    // Under umask 002 a new file is 0664 unless init narrows it, which the mode check below relies
    // on. sh takes the binary as $0 and the arguments as $@, so values such as "" and " 5" arrive
    // unchanged.
    std::vector<std::string> argv{"/bin/sh", "-c", "umask 002; exec \"$0\" \"$@\"", zarvoctl_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

// `extra` is passed on in order, repeats included, so a test can give the same option twice.
ProcessResult init(const TempDir& root, const std::vector<std::string>& extra, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args{"sandbox", "profile", "init", "--user", "alice", "--profile-root", root.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return zarvoctl(args, env);
}

ProcessResult check(const TempDir& root) {
    return zarvoctl({"sandbox", "profile", "check", "--user", "alice", "--profile-root", root.path()});
}

ProcessResult list(const TempDir& root) { return zarvoctl({"sandbox", "profile", "list", "--profile-root", root.path()}); }

// The last `count` lines of a text that ends in a newline. The search steps back over count + 1
// newlines, the first being the final one: for "a\nb\nc\n" and 1 it stops at 5, then 3, and
// returns "c\n". With fewer lines than asked for, rfind gives npos and the whole text is returned.
std::string last_lines(const std::string& text, std::size_t count) {
    std::size_t at = text.size();
    // Each search starts just before the newline last found; at > 0 keeps at - 1 from wrapping
    // round.
    for (std::size_t i = 0; i <= count && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

TEST(ProfileLevel, InitStoresTheLevelGivenAndCheckAndListShowIt) {
    const struct {
        std::vector<std::string> options;
        // What init adds to PROFILE_START. A level on its own brings no broker=, tls= or
        // websocket= lines into the output; these appear once a connection option such as --ws is
        // stored.
        std::string file_lines;
        std::string shown;  // the lines after log_dir= (init, check) or credential_state= (list)
    } cases[] = {
        {{"--mqtt-version", "5"}, "mqtt_version = \"5\"\n", "mqtt_version=5\n"},
        {{"--mqtt-version", "3.1.1"}, "mqtt_version = \"3.1.1\"\n", "mqtt_version=3.1.1\n"},
        // After the connection's keys and lines; the last one given holds.
        {{"--mqtt-version", "3.1.1", "--ws", "--mqtt-version", "5"}, "websocket = true\nmqtt_version = \"5\"\n",
         "broker=" + std::string(ZARVO_SANDBOX_HOST) + ":8083\ntls=false\nwebsocket=true\nmqtt_version=5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_lines);
        TempDir root;
        const auto made = init(root, c.options, {TOKEN_ENV});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(read_file_bytes(root / "alice/profile.toml"), PROFILE_START + c.file_lines);
        const std::string& shown = c.shown;
        // Including the end of the log_dir line in the match shows that nothing else is printed
        // between it and the expected lines.
        EXPECT_TRUE(made.out.ends_with("/alice/logs\n" + shown)) << made.out;
        EXPECT_TRUE(check(root).out.ends_with("/alice/logs\n" + shown)) << check(root).out;
        EXPECT_EQ(list(root).out,
                  "user=alice\nnamespace=sandbox/alice\nclient_id=alice\ncredential_state=present-redacted\n" + shown);
        // A level says nothing of where the token goes: the file keeps the umask's mode, and the group may
        // write it without the profile being refused.
        EXPECT_EQ(file_mode(root / "alice/profile.toml"), 0664u);
        EXPECT_EQ(check(root).status, 0);
    }
}

// The level is not part of where a token goes, so the kept credential file does not stand in the
// way as it would for a new host or port.
TEST(ProfileLevel, ChangingTheLevelKeepsTheTokenWithoutForce) {
    TempDir root;
    ASSERT_EQ(init(root, {"--broker", "127.0.0.2:1884"}, {TOKEN_ENV}).status, 0);
    const std::string credentials = read_file_bytes(root / "alice/credentials.toml");
    // The broker is given again because init writes the profile from its options alone; left out,
    // the profile would go back to the built-in host and the kept token would be refused.
    const auto changed = init(root, {"--broker", "127.0.0.2:1884", "--mqtt-version", "5"});
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(read_file_bytes(root / "alice/profile.toml"),
              PROFILE_START + "broker = \"127.0.0.2:1884\"\nmqtt_version = \"5\"\n");
    EXPECT_EQ(read_file_bytes(root / "alice/credentials.toml"), credentials);
    // Four lines: the three of the connection and the level after them. The lines before hold the
    // folder's path and are not of interest here.
    EXPECT_EQ(last_lines(check(root).out, 4),
              "broker=127.0.0.2:1884\ntls=false\nwebsocket=false\nmqtt_version=5\n");
}

TEST(ProfileLevel, ALevelInitCannotStoreIsAUsageErrorWithNothingWritten) {
    // Near misses on purpose: the value must be exactly 3.1.1 or 5, so a leading space, a "v" or a
    // trailing ".0" is not forgiven.
    for (const std::string value : {"4", "", "5.0", " 5", "v5", "3.1", "5\x1b[2J"}) {
        SCOPED_TRACE(value);
        TempDir root;
        const auto result = init(root, {"--mqtt-version", value}, {TOKEN_ENV});
        EXPECT_EQ(result.status, 2);
        // The value is printed without quotes, so "" leaves nothing between the option and the
        // colon. Only the control byte is changed, to a visible \x1b.
        std::string shown = value == "5\x1b[2J" ? "5\\x1b[2J" : value;
        EXPECT_TRUE(result.err.starts_with("Error: unexpected argument for sandbox profile init: --mqtt-version " +
                                           shown + ": expected 3.1.1 or 5\n"))
            << result.err;
        EXPECT_FALSE(std::filesystem::exists(root / "alice"));
    }
    TempDir root;
    // The option with no value after it is a usage error as well.
    EXPECT_EQ(init(root, {"--mqtt-version"}).status, 2);
}

// What init never writes: pub and sub refuse it before connecting, check and list alike, naming the file
// and the key.
TEST(ProfileLevel, AHandEditedLevelTheyCannotSpeakIsRefusedNamingTheFileAndTheKey) {
    const struct {
        std::string line;
        std::string why;
    } cases[] = {
        {"mqtt_version = \"4\"", "'4': expected \"3.1.1\" or \"5\""},
        {"mqtt_version = \"\"", "'': expected \"3.1.1\" or \"5\""},
        {"mqtt_version = \"5.0\"", "'5.0': expected \"3.1.1\" or \"5\""},
        {"mqtt_version = \"V5\"", "'V5': expected \"3.1.1\" or \"5\""},
        {"mqtt_version = \"5\\u001B[2J\"", "'5\\x1b[2J': expected \"3.1.1\" or \"5\""},
        {"mqtt_version = 5", "must be a string, expected \"3.1.1\" or \"5\""},
        {"mqtt_version = 3.1", "must be a string, expected \"3.1.1\" or \"5\""},
        {"mqtt_version = true", "must be a string, expected \"3.1.1\" or \"5\""},
        {"mqtt_version = [\"5\"]", "must be a string, expected \"3.1.1\" or \"5\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir root;
        // init makes the folder and the credential file; only profile.toml is then replaced, so
        // the level is the one thing wrong.
        ASSERT_EQ(init(root, {}, {TOKEN_ENV}).status, 0);
        const std::string file = root / "alice/profile.toml";
        write_file_bytes(file, PROFILE_START + c.line + "\n");
        // The same reason is expected from all four commands; only the text in front of it
        // differs.
        const std::string why = "invalid profile: mqtt_version in " + file + " " + c.why;
        const auto checked = check(root);
        EXPECT_EQ(checked.err, "Error: Invalid sandbox profile\n\n" + why + "\n");
        EXPECT_EQ(checked.status, 1);
        const auto listed = list(root);
        // list reports the profile as skipped rather than invalid, yet still ends with status 1.
        EXPECT_EQ(listed.err, "Error: skipped sandbox profile " + file + ": " + why + "\n");
        EXPECT_EQ(listed.status, 1);
        // Refused before any connection: the command would otherwise try the built-in host.
        for (const std::string command : {"pub", "sub"}) {
            std::vector<std::string> args{command, "--user", "alice", "--profile-root", root.path(), "-t", "x"};
            // pub also needs a message; sub is run without one.
            if (command == "pub") args.insert(args.end(), {"-m", "hi"});
            const auto ran = zarvoctl(args);
            // The whole of stderr is compared, so a connection error printed beside the refusal
            // would fail here.
            EXPECT_EQ(ran.err, "Error: " + why + "\n");
            EXPECT_EQ(ran.status, 1);
        }
    }
}

}  // namespace

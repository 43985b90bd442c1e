// Broker configuration validation: each reason, the order of checks, number bounds, and file errors.
#include <gtest/gtest.h>

#include "config/validate.h"
#include "test_support.h"

using namespace zarvo;

namespace {

// Checks how configuration text becomes either a filled config or one ConfigError holding a reason
// and an optional file, key and line. Most texts come from one valid configuration with small
// pieces changed through edited, so a refusal can be traced to its change. validate_str works on
// text alone and leaves the file unset, while validate_file adds the path to its errors. message()
// then lays out the parts that are present, and the expected texts are compared word for word.
const std::string VALID = R"([server]
host = "broker.local"
mqtt_port = 1883
mqtts_port = 8883
ws_port = 8083
wss_port = 8084

[paths]
data_dir = "/var/lib/zarvo"
log_dir = "/var/log/zarvo"
cert_dir = "/etc/zarvo/certs"

[limits]
max_connections = 1000
max_connections_per_ip = 10
max_message_size = 1048576
max_messages_per_second = 50

[auth]
enabled = false

[log]
level = "debug"
)";

// VALID with each `from` replaced by its `to`, in turn.
std::string edited(const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string text = VALID;
    for (const auto& [from, to] : edits) {
        // The search starts at the top of the already edited text and takes the first match, so
        // `from` must be long enough to hit the right place: "1883" alone would do, but "port"
        // would hit mqtt_port.
        const std::size_t at = text.find(from);
        // Without this check a mistyped pattern would leave the text unchanged, and the case would
        // test something other than what it shows.
        EXPECT_NE(at, std::string::npos) << from;
        // EXPECT_NE does not stop the function, and replace would throw std::out_of_range if given
        // npos as the position.
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

TEST(ValidateStr, ReadsEveryKey) {
    const auto config = validate_str(VALID);
    // ASSERT ends the test here on failure, because the lines below read through config and need
    // it to hold a value.
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->host, "broker.local");
    EXPECT_EQ(config->mqtt_port, 1883);
    EXPECT_EQ(config->mqtts_port, 8883);
    EXPECT_EQ(config->ws_port, 8083);
    EXPECT_EQ(config->wss_port, 8084);
    EXPECT_EQ(config->data_dir, "/var/lib/zarvo");
    EXPECT_EQ(config->log_dir, "/var/log/zarvo");
    EXPECT_EQ(config->cert_dir, "/etc/zarvo/certs");
    EXPECT_EQ(config->max_connections, 1000u);
    EXPECT_EQ(config->max_connections_per_ip, 10u);
    EXPECT_EQ(config->max_message_size, 1048576u);
    EXPECT_EQ(config->max_messages_per_second, 50u);
    EXPECT_FALSE(config->auth_enabled);
    EXPECT_EQ(config->log_level, "debug");
}

TEST(ValidateStr, AcceptsBoundsAndWhatItDoesNotCheck) {
    // Ports are tried at 1 and 65535, limits at 1 and 4294967295. In the inline table case the
    // [log] section is removed first, since TOML forbids defining it twice, and the new line goes
    // before [server], since after a header it would belong to that table. The last case shows
    // that unknown sections and keys are ignored: enabled = 1 under [other] is not held to the
    // boolean rule of auth.enabled.
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {{"mqtt_port = 1883", "mqtt_port = 1"}, {"wss_port = 8084", "wss_port = 65535"}},
        {{"max_connections = 1000", "max_connections = 4294967295"}, {"per_ip = 10", "per_ip = 1"}},
        {{"\"broker.local\"", "\" \""}},                           // one space is not empty
        {{"ws_port = 8083", "ws_port = 1883"}},                    // equal ports are for doctor to report
        {{"[log]\nlevel = \"debug\"", ""}, {"[server]", "log = { level = \"x\" }\n[server]"}},  // inline table
        {{"[auth]", "[other]\nenabled = 1\n[auth]\nextra = \"x\""}},
    };
    for (const auto& edits : cases) {
        const auto config = validate_str(edited(edits));
        EXPECT_TRUE(config.has_value()) << edited(edits) << config.error().message();
    }
    // Acceptance alone would not reveal a value cut down on the way, so the two largest ones are
    // read back: 4294967295 is the top of 32 unsigned bits and 65535 the top of 16.
    EXPECT_EQ(validate_str(edited({{"max_connections = 1000", "max_connections = 4294967295"}}))->max_connections,
              4294967295u);
    EXPECT_EQ(validate_str(edited({{"wss_port = 8084", "wss_port = 65535"}}))->wss_port, 65535);
}

// One refused text with the key and reason expected for it. A missing section is named alone, as
// in "paths"; a problem with a key is named by section and key, as in "server.mqtt_port".
struct Refusal {
    std::string text;
    std::string key;
    std::string reason;
};

// Validation stops at the first problem, so a text with several faults still yields one key and
// one reason. The cases with more than one edit fix the order of the checks; the others change one
// thing each.
TEST(ValidateStr, RefusesWithTheFirstProblemInOrder) {
    // A section must be a table: a number, a string or the array made by [[paths]] counts as
    // missing. For a key, the type is judged before the range, so "1883" in quotes is not an
    // integer, while 0, -1 and 65536 are integers out of range. 8883.0 and 1e6 are floats in TOML
    // and are refused although their values are whole. For limits, 4294967296 is one past the
    // 32-bit maximum and must be refused, not wrapped to 0. Names are case-sensitive, so Enabled
    // does not supply enabled.
    const std::vector<Refusal> cases = {
        {"", "server", "missing required section"},
        {edited({{"[server]", "server = 5\n[other]"}}), "server", "missing required section"},
        {edited({{"[paths]", "[[paths]]"}}), "paths", "missing required section"},
        {edited({{"[limits]", "[limit]"}}), "limits", "missing required section"},
        {edited({{"[log]\nlevel = \"debug\"", "log = \"debug\""}}), "log", "missing required section"},
        // Sections are all looked up before the first key.
        {edited({{"host = \"broker.local\"\n", ""}, {"[log]\nlevel = \"debug\"", ""}}), "log",
         "missing required section"},
        // The first key wins even when every later one is also wrong.
        {edited({{"host = \"broker.local\"\n", ""}, {"mqtt_port = 1883", "mqtt_port = 0"}, {"false", "\"no\""}}),
         "server.host", "missing required key"},
        {edited({{"\"broker.local\"", "1"}}), "server.host", "must be a string"},
        {edited({{"\"broker.local\"", "\"\""}}), "server.host", "must not be empty"},
        {edited({{"mqtt_port = 1883", "mqtt_port = 0"}}), "server.mqtt_port", "must be between 1 and 65535"},
        {edited({{"mqtt_port = 1883", "mqtt_port = 65536"}}), "server.mqtt_port", "must be between 1 and 65535"},
        {edited({{"mqtt_port = 1883", "mqtt_port = -1"}}), "server.mqtt_port", "must be between 1 and 65535"},
        {edited({{"mqtt_port = 1883", "mqtt_port = \"1883\""}}), "server.mqtt_port", "must be an integer"},
        {edited({{"mqtts_port = 8883", "mqtts_port = 8883.0"}}), "server.mqtts_port", "must be an integer"},
        {edited({{"ws_port = 8083\n", ""}}), "server.ws_port", "missing required key"},
        {edited({{"wss_port = 8084", "wss_port = 70000"}}), "server.wss_port", "must be between 1 and 65535"},
        {edited({{"\"/var/lib/zarvo\"", "[\"/a\"]"}}), "paths.data_dir", "must be a string"},
        {edited({{"log_dir = \"/var/log/zarvo\"\n", ""}}), "paths.log_dir", "missing required key"},
        {edited({{"\"/etc/zarvo/certs\"", "''"}}), "paths.cert_dir", "must not be empty"},
        {edited({{"max_connections = 1000", "max_connections = 4294967296"}}), "limits.max_connections",
         "must be a positive integer"},
        {edited({{"max_connections = 1000", "max_connections = 0"}}), "limits.max_connections",
         "must be a positive integer"},
        {edited({{"per_ip = 10", "per_ip = -5"}}), "limits.max_connections_per_ip", "must be a positive integer"},
        {edited({{"size = 1048576", "size = 1e6"}}), "limits.max_message_size", "must be an integer"},
        {edited({{"second = 50", "second = 9223372036854775807"}}), "limits.max_messages_per_second",
         "must be a positive integer"},
        {edited({{"enabled = false", "enabled = \"true\""}}), "auth.enabled", "must be a boolean"},
        {edited({{"enabled = false", "Enabled = false"}}), "auth.enabled", "missing required key"},
        {edited({{"level = \"debug\"", "level = \"\""}}), "log.level", "must not be empty"},
        {edited({{"level = \"debug\"", "level = 1979-05-27"}}), "log.level", "must be a string"},
    };
    for (const auto& [text, key, reason] : cases) {
        const auto config = validate_str(text);
        // The error may be read only when there is no value, so a text accepted by mistake ends
        // the test here and prints itself.
        ASSERT_FALSE(config.has_value()) << text;
        const ConfigError& error = config.error();
        EXPECT_EQ(error.key, key) << text;
        EXPECT_EQ(error.reason, reason) << text;
        // validate_str is given no path to report, and these refusals concern content that parsed,
        // so neither a file nor a line is set.
        EXPECT_FALSE(error.file.has_value());
        EXPECT_FALSE(error.line.has_value());
    }
}

TEST(ValidateStr, SyntaxErrorCarriesTheLineAndTheReadersText) {
    // The third line has a doubled equals sign. "mqtt_port = " takes 12 characters, so the second
    // sign stands in column 13, where the caret of the expected text points.
    const auto config = validate_str("[server]\nhost = \"h\"\nmqtt_port = = 1883\n[paths]\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().line, 3u);
    EXPECT_FALSE(config.error().key.has_value());
    // The reader's text brings its own final line feed, and message() keeps it. Reasons for
    // refused keys have none, so their messages end without one.
    EXPECT_EQ(config.error().message(),
              "Line:\n3\n\n"
              "Reason:\n"
              "TOML parse error at line 3, column 13\n"
              "  |\n"
              "3 | mqtt_port = = 1883\n"
              "  |             ^\n"
              "Error while parsing value: could not determine value type\n");

    EXPECT_EQ(validate_str("= 1\n").error().line, 1u);
}

TEST(ConfigError, WritesOnlyThePresentBlocks) {
    // Blocks are separated by one empty line, and an absent part leaves neither its heading nor a
    // gap. Nothing is added after the reason.
    EXPECT_EQ((ConfigError{"/etc/b.toml", "server.host", std::nullopt, "missing required key"}).message(),
              "File:\n/etc/b.toml\n\nKey:\nserver.host\n\nReason:\nmissing required key");
    EXPECT_EQ((ConfigError{std::nullopt, std::nullopt, std::nullopt, "r"}).message(), "Reason:\nr");
    // The byte FF cannot occur in UTF-8, so it is shown as U+FFFD, whose encoding is EF BF BD. The
    // line feed in the reason is passed through unchanged.
    EXPECT_EQ((ConfigError{"/x/\xFF.toml", std::nullopt, 7, "r\n"}).message(),
              "File:\n/x/\xEF\xBF\xBD.toml\n\nLine:\n7\n\nReason:\nr\n");
}

TEST(ValidateFile, EveryErrorNamesTheFile) {
    TempDir dir;
    write_file_bytes(dir / "ok.toml", VALID);
    write_file_bytes(dir / "bad-key.toml", edited({{"enabled = false", "enabled = 0"}}));
    // E9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence, which the line feed
    // after it breaks. The byte sits in a TOML comment, so this shows that the encoding rule
    // covers the whole file and not just the values.
    write_file_bytes(dir / "latin1.toml", VALID + "# caf\xE9\n");
    write_file_bytes(dir / "syntax.toml", "x = \n");

    // The untouched text must pass when read from disk, so the failures below come from the file
    // or the edit and not from the way the files are written.
    EXPECT_TRUE(validate_file(dir / "ok.toml").has_value());
    // The first three cases fail while reading, before any parsing, and so have neither a Key nor
    // a Line block. The last two show that errors found in the content gain the File block as
    // well.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "missing.toml", "Reason:\nfailed to read config: No such file or directory (os error 2)"},
        {dir.path(), "Reason:\nfailed to read config: Is a directory (os error 21)"},
        {dir / "latin1.toml", "Reason:\nfailed to read config: stream did not contain valid UTF-8"},
        {dir / "bad-key.toml", "Key:\nauth.enabled\n\nReason:\nmust be a boolean"},
        {dir / "syntax.toml", "Line:\n1\n\nReason:\nTOML parse error at line 1, column 5\n"},
    };
    for (const auto& [path, tail] : cases) {
        const auto config = validate_file(path);
        ASSERT_FALSE(config.has_value()) << path;
        EXPECT_EQ(config.error().file, path);
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // message begins with this text. The syntax case needs this, because its tail gives only
        // the first line of the reader's text.
        EXPECT_EQ(config.error().message().rfind("File:\n" + path + "\n\n" + tail, 0), 0u) << config.error().message();
    }
}

}  // namespace

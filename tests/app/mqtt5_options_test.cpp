// The MQTT 5 options of pub and sub: the protocol level they ask for, what each sets, and the usage errors
// of values they cannot take or of an option the level they speak does not have.
#include <gtest/gtest.h>

#include "app/cli.h"

using namespace zarvo;

namespace {

using Args = std::vector<std::string>;

// Gives the exact usage message, or the marker "<parsed>" when the arguments are accepted. A case
// that should fail but parses then shows up as a plain text mismatch, and a case at a limit can be
// checked for success the same way.
std::string error_of(const Args& args) {
    auto result = parse(args);
    if (result) return "<parsed>";
    return result.error().message();
}

// Parses and unpacks the command of type T. T must be default constructible, because a parse error
// is recorded as a failure and an empty T is returned so that the test can go on.
template <class T>
T parsed(const Args& args) {
    auto result = parse(args);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    if (!result) return {};
    EXPECT_TRUE(std::holds_alternative<T>(*result));
    // If the arguments parsed to another command, the check above has already recorded it, and
    // std::get then throws, which ends the test.
    return std::get<T>(*result);
}

// The base is taken by value, so the shared constants below stay unchanged. The extra arguments go
// at the end, which matters where a later option overrides an earlier one.
Args with(Args base, const Args& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// A complete pub command line that names no protocol level. Tests use it where the default or the
// profile's level should decide.
const Args PUB = {"pub", "--user", "a", "-t", "x", "-m", "m"};
const Args SUB = {"sub", "--user", "a", "-t", "x"};

TEST(Mqtt5Options, TheProtocolLevelIsThreeOneOneUnlessFiveIsAsked) {
    using zarvo::mqtt::ProtocolVersion;
    EXPECT_EQ(parsed<Pub>(PUB).connection.protocol_version, ProtocolVersion::V3_1_1);
    EXPECT_EQ(parsed<Sub>(SUB).connection.protocol_version, ProtocolVersion::V3_1_1);
    EXPECT_EQ(parsed<Pub>(with(PUB, {"--mqtt-version", "5"})).connection.protocol_version, ProtocolVersion::V5);
    EXPECT_EQ(parsed<Sub>(with(SUB, {"--mqtt-version", "5"})).connection.protocol_version, ProtocolVersion::V5);
    // The last one given holds, as with any option.
    EXPECT_EQ(parsed<Sub>(with(SUB, {"--mqtt-version", "5", "--mqtt-version", "3.1.1"})).connection.protocol_version,
              ProtocolVersion::V3_1_1);

    // The profile sets no level here, so the one in the resulting options can only come from the
    // connection: first its default, 3.1.1, then the 5 set below.
    Profile profile;
    profile.client_id = "alice";
    Connection connection;
    EXPECT_EQ(make_options(profile, {"h", 1}, "-pub", connection).protocol_version, ProtocolVersion::V3_1_1);
    connection.protocol_version = ProtocolVersion::V5;
    EXPECT_EQ(make_options(profile, {"h", 1}, "-pub", connection).protocol_version, ProtocolVersion::V5);
}

// These four copy PUB and SUB, and objects at namespace scope in one source file are initialized
// in the order they are defined. They must therefore stay below PUB and SUB, or they would be
// built from vectors not yet constructed. A typed 3.1.1 is kept apart from no level at all, since
// the parser treats the two differently.
const Args PUB5 = with(PUB, {"--mqtt-version", "5"});
const Args SUB5 = with(SUB, {"--mqtt-version", "5"});
const Args PUB3 = with(PUB, {"--mqtt-version", "3.1.1"});
const Args SUB3 = with(SUB, {"--mqtt-version", "3.1.1"});

TEST(Mqtt5Options, EachSetsWhatTheLibrarySends) {
    // The values sit at the edges of what is accepted: an empty property value, an empty content
    // type, the largest 32-bit expiry, and binary correlation data. That data is built with an
    // explicit length of 2, because its first byte is NUL and would otherwise end the string at
    // once.
    const Pub pub = parsed<Pub>(
        with(PUB5, {"--user-property", "k=v=w", "--user-property", "k=", "--user-property", "k=v=w", "--message-expiry",
                    "4294967295", "--content-type", "", "--response-topic", "re/ply", "--correlation-data",
                    std::string("\0\xff", 2), "--payload-format", "utf8", "--session", "--session-expiry", "0"}));
    const auto& properties = pub.delivery.properties;
    using zarvo::mqtt::UserProperty;
    // Split at the first '=', in order, duplicates kept.
    EXPECT_EQ(properties.user_properties, (std::vector<UserProperty>{{"k", "v=w"}, {"k", ""}, {"k", "v=w"}}));
    EXPECT_EQ(properties.message_expiry_s, 4294967295u);
    EXPECT_EQ(properties.content_type, "");
    EXPECT_EQ(properties.response_topic, "re/ply");  // placed by run_pub, as the topic is
    EXPECT_EQ(properties.correlation_data, std::string("\0\xff", 2));
    // The word utf8 on the command line becomes the number 1, the value the property carries.
    EXPECT_EQ(properties.payload_format, 1);
    // Zero is a valid session expiry, while a message expiry starts at 1. It is accepted here
    // because --session is given too.
    EXPECT_EQ(pub.connection.session_expiry_s, 0u);
    // Asking for level 5 alone adds no property to the message.
    EXPECT_TRUE(parsed<Pub>(PUB5).delivery.properties.empty());

    // The two will options need --will-topic on the same command line; without it they are usage
    // errors. The delay is taken at its upper limit and the message expiry at its lowest, 1.
    const Sub sub =
        parsed<Sub>(with(SUB5, {"--no-local", "--retain-as-published", "--retain-handling", "2", "--will-topic", "w",
                                "--will-delay", "4294967295", "--will-message-expiry", "1"}));
    EXPECT_EQ(sub.subscribe_options, (zarvo::mqtt::SubscribeOptions{true, true, 2}));
    // Without subscription options the defaults hold, even at level 5.
    EXPECT_EQ(parsed<Sub>(SUB5).subscribe_options, zarvo::mqtt::SubscribeOptions{});
    // An assertion and not an expectation, because the lines below dereference the will.
    ASSERT_TRUE(sub.connection.will);
    EXPECT_EQ(sub.connection.will->delay_s, 4294967295u);
    EXPECT_EQ(sub.connection.will->properties.message_expiry_s, 1u);
}

// A kept session lasts as a 3.1.1 broker keeps one unless --session-expiry says otherwise; none is asked
// for a clean session or under 3.1.1.
TEST(Mqtt5Options, SessionExpiryOfTheConnect) {
    Profile profile;
    // Runs the whole path from typed arguments through the parsed connection to the options for
    // the connect, since the default expiry shows only in the result of make_options. The profile
    // stays empty, so the arguments alone decide.
    const auto expiry = [&](const Args& args) {
        return make_options(profile, {"h", 1}, "-sub", parsed<Sub>(args).connection).session_expiry_s;
    };
    // Level 5 without --session is a clean session, so no expiry is sent.
    EXPECT_EQ(expiry(SUB5), std::nullopt);
    // The session is kept here, but at 3.1.1, which has no expiry to ask for.
    EXPECT_EQ(expiry(with(SUB, {"--session"})), std::nullopt);
    // The largest 32-bit value is the one MQTT 5 reads as a session that does not expire.
    EXPECT_EQ(expiry(with(SUB5, {"--session"})), 0xFFFFFFFFu);
    EXPECT_EQ(expiry(with(SUB5, {"--session", "--session-expiry", "60"})), 60u);
}

// Without a level of its own the command line leaves the MQTT 5 options to the profile's level: the first one
// typed is kept for the check once the profile is read (run_pub and run_sub), and the stored level holds.
TEST(Mqtt5Options, WithoutATypedLevelTheProfilesDecides) {
    using zarvo::mqtt::ProtocolVersion;
    // Two MQTT 5 options are typed, and the one kept is the first in typing order.
    EXPECT_EQ(parsed<Pub>(with(PUB, {"--content-type", "t", "--user-property", "k=v"})).connection.mqtt5_option,
              "--content-type");
    EXPECT_EQ(parsed<Sub>(with(SUB, {"--no-local"})).connection.mqtt5_option, "--no-local");
    // --will-topic comes first but exists at both levels, so it is passed over and --will-delay is
    // the one kept.
    EXPECT_EQ(parsed<Sub>(with(SUB, {"--will-topic", "w", "--will-delay", "1"})).connection.mqtt5_option,
              "--will-delay");
    // With a level typed, the parser can judge the option itself, so nothing is left for a later
    // check.
    EXPECT_EQ(parsed<Pub>(with(PUB5, {"--user-property", "k=v"})).connection.mqtt5_option, std::nullopt);
    EXPECT_EQ(parsed<Pub>(PUB).connection.mqtt5_option, std::nullopt);

    // Three sources are tried in order: the typed level, the stored one, then 3.1.1. The four
    // checks below take each case in turn.
    StoredConnection stored;
    stored.mqtt_version = ProtocolVersion::V5;
    EXPECT_EQ(with_stored_connection(parsed<Pub>(PUB).connection, stored).protocol_version, ProtocolVersion::V5);
    // PUB and PUB3 both parse to 3.1.1, yet only PUB takes the stored 5. The connection must
    // therefore remember that a level was typed; comparing it with the default could not tell the
    // two apart.
    EXPECT_EQ(with_stored_connection(parsed<Pub>(PUB3).connection, stored).protocol_version, ProtocolVersion::V3_1_1);
    stored.mqtt_version = ProtocolVersion::V3_1_1;
    EXPECT_EQ(with_stored_connection(parsed<Pub>(PUB5).connection, stored).protocol_version, ProtocolVersion::V5);
    // An empty stored connection has no level to give, so the default remains.
    EXPECT_EQ(with_stored_connection(parsed<Pub>(PUB).connection, {}).protocol_version, ProtocolVersion::V3_1_1);
}

TEST(Mqtt5Options, UsageErrors) {
    // One byte more than an MQTT string can hold, as its length is sent in two bytes.
    const std::string big(65536, 'a');
    // The longest string that still fits, used at the end to show that the limit itself is
    // accepted.
    const std::string fits(65535, 'a');
    // Far too long for any built-in integer type, so the number parser must report it as out of
    // range and not wrap around or throw.
    const std::string digits(400, '9');
    // Each case pairs arguments with the full message, so any change of wording has to be made
    // here too. Echoed values are escaped: the bytes C2 9B appear as \x9b, and a byte that is not
    // UTF-8 is replaced by U+FFFD, written EF BF BD. Values over the length limit are left out of
    // the message. An option that belongs to the other command is unknown at any level, and the
    // last level typed judges the options before it too: 5, --no-local, 3.1.1 is refused.
    const std::vector<std::pair<Args, std::string>> cases = {
        // Each option only MQTT 5 has names what it needs, the first one typed, when the command line names
        // another level; without one, the profile's level decides once it is read.
        {with(PUB3, {"--user-property", "k=v"}), "unexpected argument for pub: --user-property needs --mqtt-version 5"},
        {with(PUB3, {"--message-expiry", "5"}), "unexpected argument for pub: --message-expiry needs --mqtt-version 5"},
        {with(PUB3, {"--content-type", "t"}), "unexpected argument for pub: --content-type needs --mqtt-version 5"},
        {with(PUB3, {"--response-topic", "r"}), "unexpected argument for pub: --response-topic needs --mqtt-version 5"},
        {with(PUB3, {"--correlation-data", "c"}),
         "unexpected argument for pub: --correlation-data needs --mqtt-version 5"},
        {with(PUB3, {"--payload-format", "utf8"}),
         "unexpected argument for pub: --payload-format needs --mqtt-version 5"},
        {with(PUB3, {"--session", "--session-expiry", "5"}),
         "unexpected argument for pub: --session-expiry needs --mqtt-version 5"},
        {with(SUB3, {"--will-topic", "w", "--will-delay", "5"}),
         "unexpected argument for sub: --will-delay needs --mqtt-version 5"},
        {with(SUB3, {"--will-topic", "w", "--will-message-expiry", "5"}),
         "unexpected argument for sub: --will-message-expiry needs --mqtt-version 5"},
        {with(SUB3, {"--no-local"}), "unexpected argument for sub: --no-local needs --mqtt-version 5"},
        {with(SUB3, {"--retain-as-published"}),
         "unexpected argument for sub: --retain-as-published needs --mqtt-version 5"},
        {with(SUB3, {"--retain-handling", "1", "--no-local"}),
         "unexpected argument for sub: --retain-handling needs --mqtt-version 5"},
        {with(SUB, {"--mqtt-version", "5", "--no-local", "--mqtt-version", "3.1.1"}),
         "unexpected argument for sub: --no-local needs --mqtt-version 5"},
        {with(SUB, {"--user-property", "k=v"}), "unknown option for sub: --user-property"},
        {with(PUB5, {"--no-local"}), "unknown option for pub: --no-local"},
        // What each needs beside the level.
        {with(PUB5, {"--session-expiry", "5"}), "unexpected argument for pub: --session-expiry needs --session"},
        {with(SUB5, {"--will-delay", "5"}), "unexpected argument for sub: --will-delay needs --will-topic"},
        {with(SUB5, {"--will-message-expiry", "5"}),
         "unexpected argument for sub: --will-message-expiry needs --will-topic"},
        {with(SUB5, {"--retain-handling", "2", "--retained-only"}),
         "unexpected argument for sub: --retain-handling 2 cannot be combined with --retained-only: the broker would "
         "send no retained message"},
        {with(SUB5, {"--raw", "-t", "$share/g/sandbox/a/x", "--no-local"}),
         "unexpected argument for sub: --no-local cannot be combined with a shared subscription ($share/...): the "
         "broker would refuse it"},
        // Values.
        {with(PUB, {"--mqtt-version", "4"}), "unexpected argument for pub: --mqtt-version 4: expected 3.1.1 or 5"},
        {with(SUB, {"--mqtt-version", "5.0"}), "unexpected argument for sub: --mqtt-version 5.0: expected 3.1.1 or 5"},
        {with(SUB, {"--mqtt-version", "3.1"}), "unexpected argument for sub: --mqtt-version 3.1: expected 3.1.1 or 5"},
        {with(SUB, {"--mqtt-version", ""}), "unexpected argument for sub: --mqtt-version : expected 3.1.1 or 5"},
        {with(SUB, {"--mqtt-version", " 5"}), "unexpected argument for sub: --mqtt-version  5: expected 3.1.1 or 5"},
        {with(SUB, {"--mqtt-version", "5\x1b[2J"}),
         "unexpected argument for sub: --mqtt-version 5\\x1b[2J: expected 3.1.1 or 5"},
        {with(PUB, {"--mqtt-version"}), "missing value for --mqtt-version"},
        {with(PUB5, {"--user-property", "k"}), "unexpected argument for pub: --user-property 'k': expected KEY=VALUE"},
        {with(PUB5, {"--user-property", ""}), "unexpected argument for pub: --user-property '': expected KEY=VALUE"},
        {with(PUB5, {"--user-property", "=v"}), "unexpected argument for pub: --user-property '=v': the key is empty"},
        {with(PUB5, {"--user-property", "k=\xff"}),
         "unexpected argument for pub: --user-property 'k=\xef\xbf\xbd': not UTF-8"},
        {with(PUB5, {"--user-property", "k\n=v"}),
         "unexpected argument for pub: --user-property 'k\\x0a=v': holds the control character U+000A, which the "
         "broker refuses"},
        {with(PUB5, {"--user-property", "k=\xc2\x9b"}),
         "unexpected argument for pub: --user-property 'k=\\x9b': holds the control character U+009B, which the "
         "broker refuses"},
        {with(PUB5, {"--user-property", big + "=v"}),
         "unexpected argument for pub: --user-property: the key is longer than 65535 bytes"},
        {with(PUB5, {"--user-property", "k=" + big}),
         "unexpected argument for pub: --user-property: the value is longer than 65535 bytes"},
        {with(PUB5, {"--content-type", big}), "unexpected argument for pub: --content-type is longer than 65535 bytes"},
        {with(PUB5, {"--content-type", "a\x7f"}),
         "unexpected argument for pub: --content-type 'a\\x7f': holds the control character U+007F, which the broker "
         "refuses"},
        {with(PUB5, {"--content-type", "\xef\xbf\xbe"}),
         "unexpected argument for pub: --content-type '\xef\xbf\xbe': holds the non-character U+FFFE, which the "
         "broker refuses"},
        {with(PUB5, {"--correlation-data", big}),
         "unexpected argument for pub: --correlation-data is longer than 65535 bytes"},
        {with(PUB5, {"--response-topic", "a\tb"}),
         "unexpected argument for pub: --response-topic 'a\\x09b': holds the control character U+0009, which the "
         "broker refuses"},
        {with(PUB5, {"--response-topic", "\xc0"}),
         "unexpected argument for pub: --response-topic '\xef\xbf\xbd': not UTF-8"},
        {with(PUB5, {"--payload-format", "UTF-8"}),
         "unexpected argument for pub: --payload-format UTF-8: expected utf8"},
        {with(PUB5, {"--payload-format", ""}), "unexpected argument for pub: --payload-format : expected utf8"},
        {with(PUB5, {"--message-expiry", "0"}),
         "unexpected argument for pub: --message-expiry 0: expected 1 to 4294967295"},
        {with(PUB5, {"--message-expiry", "4294967296"}),
         "unexpected argument for pub: --message-expiry 4294967296: expected 1 to 4294967295"},
        {with(PUB5, {"--message-expiry", digits}),
         "unexpected argument for pub: --message-expiry " + digits + ": expected 1 to 4294967295"},
        {with(PUB5, {"--message-expiry", "-1"}),
         "unexpected argument for pub: --message-expiry -1: expected 1 to 4294967295"},
        {with(PUB5, {"--message-expiry", "1.5"}),
         "unexpected argument for pub: --message-expiry 1.5: expected 1 to 4294967295"},
        {with(PUB5, {"--message-expiry", ""}),
         "unexpected argument for pub: --message-expiry : expected 1 to 4294967295"},
        {with(SUB5, {"--session-expiry", "inf"}),
         "unexpected argument for sub: --session-expiry inf: expected 0 to 4294967295"},
        {with(SUB5, {"--will-delay", "1e3"}),
         "unexpected argument for sub: --will-delay 1e3: expected 0 to 4294967295"},
        {with(SUB5, {"--will-message-expiry", "0"}),
         "unexpected argument for sub: --will-message-expiry 0: expected 1 to 4294967295"},
        {with(SUB5, {"--retain-handling", "3"}),
         "unexpected argument for sub: --retain-handling 3: expected 0, 1 or 2"},
        {with(SUB5, {"--retain-handling", "01"}),
         "unexpected argument for sub: --retain-handling 01: expected 0, 1 or 2"},
        {with(SUB5, {"--retain-handling", ""}), "unexpected argument for sub: --retain-handling : expected 0, 1 or 2"},
        {with(SUB5, {"--retain-handling"}), "missing value for --retain-handling"},
    };
    // The loop uses expectations, so one wrong message does not hide the cases after it.
    for (const auto& [args, expected] : cases) {
        // The arguments are printed to tell which case failed, cut to 300 characters because some
        // hold a value of 65536 bytes.
        EXPECT_EQ(error_of(args), expected) << ::testing::PrintToString(args).substr(0, 300);
    }
    // At the limits, taken.
    EXPECT_EQ(error_of(with(PUB5, {"--content-type", fits, "--user-property", fits + "=" + fits})), "<parsed>");
}

}  // namespace

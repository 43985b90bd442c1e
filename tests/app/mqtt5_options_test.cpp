// The MQTT 5 options of pub and sub: the protocol level they ask for, what each sets, and the usage errors
// of values they cannot take or of an option the level they speak does not have.
#include <gtest/gtest.h>

#include "app/cli.h"

using namespace zarvo;

namespace {

using Args = std::vector<std::string>;

std::string error_of(const Args& args) {
    auto result = parse(args);
    if (result) return "<parsed>";
    return result.error().message();
}

template <class T>
T parsed(const Args& args) {
    auto result = parse(args);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    if (!result) return {};
    EXPECT_TRUE(std::holds_alternative<T>(*result));
    return std::get<T>(*result);
}

Args with(Args base, const Args& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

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

    Profile profile;
    profile.client_id = "alice";
    Connection connection;
    EXPECT_EQ(make_options(profile, {"h", 1}, "-pub", connection).protocol_version, ProtocolVersion::V3_1_1);
    connection.protocol_version = ProtocolVersion::V5;
    EXPECT_EQ(make_options(profile, {"h", 1}, "-pub", connection).protocol_version, ProtocolVersion::V5);
}

TEST(Mqtt5Options, UsageErrors) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {with(PUB, {"--mqtt-version", "4"}), "unexpected argument for pub: --mqtt-version 4: expected 3.1.1 or 5"},
        {with(SUB, {"--mqtt-version", "5.0"}), "unexpected argument for sub: --mqtt-version 5.0: expected 3.1.1 or 5"},
        {with(SUB, {"--mqtt-version", "3.1"}), "unexpected argument for sub: --mqtt-version 3.1: expected 3.1.1 or 5"},
        {with(SUB, {"--mqtt-version", ""}), "unexpected argument for sub: --mqtt-version : expected 3.1.1 or 5"},
        {with(SUB, {"--mqtt-version", " 5"}), "unexpected argument for sub: --mqtt-version  5: expected 3.1.1 or 5"},
        {with(SUB, {"--mqtt-version", "5\x1b[2J"}),
         "unexpected argument for sub: --mqtt-version 5\\x1b[2J: expected 3.1.1 or 5"},
        {with(PUB, {"--mqtt-version"}), "missing value for --mqtt-version"},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(error_of(args), expected) << ::testing::PrintToString(args);
}

}  // namespace

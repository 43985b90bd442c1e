// Topics land in sandbox/<user>: the order of checks, wildcard placement, raw topics and the map command.
#include <gtest/gtest.h>

#include "sandbox/topic_mapping.h"
#include "test_support.h"
#include "app/commands.h"

using namespace zarvo;

namespace {

using namespace std::string_literals;

// Checks how a user name and a topic become an MQTT topic, at three levels: the mapping functions,
// resolve_mqtt_topic, and the zarvoctl command run as a whole. The map helper picks the function
// for a mode and flattens topic, warnings or error into one string, so a single table can state
// every outcome. The later tests take a few of the same topics and check how results are wrapped:
// which stream the text goes to, the heading above an error and the exit code.
enum class Mode { Publish, Subscribe, Raw };

// The mapped topic with its warnings after " | ", or "error: " and the error text.
std::string map(std::string_view user, std::string_view topic, Mode mode) {
    // Raw mode has no publish or subscribe variant, so raw_topic takes no such flag; for the other
    // two modes the flag decides whether wildcards are allowed.
    auto mapped = mode == Mode::Raw ? raw_topic(user, topic) : map_relative_topic(user, topic, mode == Mode::Subscribe);
    if (!mapped) return "error: " + mapped.error().message();
    std::string text = mapped->topic;
    for (const auto& warning : mapped->warnings) text += " | " + warning.message();
    return text;
}

TEST(SandboxTopic, MapsAndRejectsInAFixedOrder) {
    struct Case {
        // These are std::string because some rows hold NUL bytes: with the s suffix "/x\0" keeps
        // three bytes, where a plain literal would be cut at the NUL.
        std::string user, topic;
        Mode mode;
        std::string expected;
    };
    // Rows with two faults pin the order of checks. An empty user with an empty topic reports the
    // user; "/x" followed by NUL reports the NUL, not the slash; "/sandbox/+" reports the slash,
    // not the reserved first level; publishing to "sandbox/alice/#" reports that level, not the
    // wildcard. Near misses pin the comparisons: "sandboxes/x" and "Sandbox/x" are ordinary
    // relative topics, and "sandbox/alicex/y" lies outside alice's namespace because the match
    // must end at a level boundary.
    const std::vector<Case> cases = {
        {"alice", "sensors/temp", Mode::Publish, "sandbox/alice/sensors/temp"},
        {"Al ice.\"é", "x", Mode::Publish, "sandbox/Al ice.\"é/x"},
        // The user name is judged first, and '/', '+', '#' before NUL.
        {"", "", Mode::Publish, "error: sandbox username must not be empty"},
        {"a/b", "x", Mode::Publish, "error: sandbox username contains invalid topic characters: a/b"},
        {"a+b", "x", Mode::Raw, "error: sandbox username contains invalid topic characters: a+b"},
        {"a#\0b"s, "x", Mode::Subscribe, "error: sandbox username contains invalid topic characters: a#\0b"s},
        {"a\0b"s, "x", Mode::Publish, "error: topic must not contain NUL bytes"},
        {"alice", "", Mode::Subscribe, "error: topic path must not be empty"},
        {"alice", "/x\0"s, Mode::Publish, "error: topic must not contain NUL bytes"},
        {"alice", "/x", Mode::Publish, "error: topic path must be relative for sandbox mode; leading slash found in '/x'"},
        {"alice", "/sandbox/+", Mode::Subscribe,
         "error: topic path must be relative for sandbox mode; leading slash found in '/sandbox/+'"},
        {"alice", "sandbox", Mode::Publish, "error: topic path must be relative for sandbox mode; use --raw for 'sandbox'"},
        {"alice", "sandbox/alice/#", Mode::Publish,
         "error: topic path must be relative for sandbox mode; use --raw for 'sandbox/alice/#'"},
        {"alice", "sandboxes/x", Mode::Publish, "sandbox/alice/sandboxes/x"},
        {"alice", "Sandbox/x", Mode::Publish, "sandbox/alice/Sandbox/x"},
        // Nothing is normalised.
        {"alice", "a//b/", Mode::Publish, "sandbox/alice/a//b/"},
        {"alice", "./../x", Mode::Subscribe, "sandbox/alice/./../x"},
        // Publish topics hold no wildcard at all.
        {"alice", "a/+", Mode::Publish, "error: publish topic must not contain MQTT wildcards: a/+"},
        {"alice", "a#b", Mode::Publish, "error: publish topic must not contain MQTT wildcards: a#b"},
        // Filters: a wildcard is a whole level, and '#' only the last one.
        {"alice", "+/status/#", Mode::Subscribe, "sandbox/alice/+/status/#"},
        {"alice", "#", Mode::Subscribe, "sandbox/alice/#"},
        {"alice", "a//+", Mode::Subscribe, "sandbox/alice/a//+"},
        {"alice", "+", Mode::Subscribe, "sandbox/alice/+"},
        {"alice", "a/#/b", Mode::Subscribe, "error: subscribe topic contains invalid MQTT wildcard placement: a/#/b"},
        {"alice", "a/b#", Mode::Subscribe, "error: subscribe topic contains invalid MQTT wildcard placement: a/b#"},
        {"alice", "a/+x", Mode::Subscribe, "error: subscribe topic contains invalid MQTT wildcard placement: a/+x"},
        {"alice", "a/#/", Mode::Subscribe, "error: subscribe topic contains invalid MQTT wildcard placement: a/#/"},
        {"alice", "##", Mode::Subscribe, "error: subscribe topic contains invalid MQTT wildcard placement: ##"},
        // Raw topics: only emptiness and NUL are checked; outside the namespace they carry a warning.
        {"alice", "sandbox/alice", Mode::Raw, "sandbox/alice"},
        {"alice", "sandbox/alice/x", Mode::Raw, "sandbox/alice/x"},
        {"alice", "sandbox/alicex/y", Mode::Raw,
         "sandbox/alicex/y | raw topic 'sandbox/alicex/y' is outside allowed namespace 'sandbox/alice'"},
        {"alice", "other/#", Mode::Raw, "other/# | raw topic 'other/#' is outside allowed namespace 'sandbox/alice'"},
        {"alice", "/sandbox/alice", Mode::Raw,
         "/sandbox/alice | raw topic '/sandbox/alice' is outside allowed namespace 'sandbox/alice'"},
        {"alice", "", Mode::Raw, "error: topic path must not be empty"},
        {"alice", "sandbox/alice/\0"s, Mode::Raw, "error: topic must not contain NUL bytes"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control bytes, so a failing row with a NUL can still be read in
        // the output.
        EXPECT_EQ(map(c.user, c.topic, c.mode), c.expected)
            << ::testing::PrintToString(c.user) << " " << ::testing::PrintToString(c.topic);
    }
}

TEST(ResolveMqttTopic, GivesTheTopicAloneOrTheFinishedErrorOutput) {
    // The third argument selects raw and the fourth subscribe: the wildcard passes here only as a
    // filter.
    EXPECT_EQ(*resolve_mqtt_topic("alice", "a/+", false, true), "sandbox/alice/a/+");
    // This topic lies outside alice's namespace, yet only the topic comes back; the warning that
    // raw mapping attaches is not part of the result.
    EXPECT_EQ(*resolve_mqtt_topic("alice", "elsewhere", true, false), "elsewhere");

    const auto failed = resolve_mqtt_topic("alice", "/x", false, false);
    // Has to be an ASSERT, since error() may be read only when there is no value.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().out, "");
    EXPECT_EQ(failed.error().err,
              "Error: Invalid topic\n\ntopic path must be relative for sandbox mode; leading slash found in '/x'\n");
    EXPECT_EQ(failed.error().exit_code, 1);
}

TEST(SandboxTopicMapCommand, PrintsTheMappingWithOneLinePerWarning) {
    // --raw and --subscribe are independent: the topic stays unprefixed while the mode line still
    // says subscribe. The warning is a line of standard output and leaves the status at 0, so a
    // caller has to look for topic.warning to notice it.
    const auto raw = run_zarvoctl({"sandbox", "topic", "map", "--user", "alice", "--topic", "x", "--raw", "--subscribe"});
    EXPECT_EQ(raw.out,
              "topic.mapped=x\ntopic.mode=subscribe\ntopic.raw=true\n"
              "topic.warning=raw topic 'x' is outside allowed namespace 'sandbox/alice'\n");
    EXPECT_EQ(raw.err, "");
    EXPECT_EQ(raw.status, 0);

    // Command words match in any letter case and the options may come in either order. Without
    // flags the mode is publish and raw is false, and with nothing to warn about the warning line
    // is absent.
    const auto relative = run_zarvoctl({"SANDBOX", "Topic", "MAP", "--topic", "a/b", "--user", "bob"});
    EXPECT_EQ(relative.out, "topic.mapped=sandbox/bob/a/b\ntopic.mode=publish\ntopic.raw=false\n");
    EXPECT_EQ(relative.status, 0);
}

// Naming one's own namespace in full is refused as well, since a relative topic may not start at
// the sandbox level. Standard output stays empty, so a script reading the key=value lines gets no
// partial mapping.
TEST(SandboxTopicMapCommand, ReportsAnInvalidTopicOnStandardError) {
    const auto result = run_zarvoctl({"sandbox", "topic", "map", "--user", "alice", "--topic", "sandbox/alice/x"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: Invalid topic\n\ntopic path must be relative for sandbox mode; use --raw for 'sandbox/alice/x'\n");
    EXPECT_EQ(result.status, 1);
}

}  // namespace

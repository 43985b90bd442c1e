// MQTT 5 as a user runs it against a real mosquitto in a private namespace: each property pub sets comes
// back through the broker in sub --json, once, a stream and a loop alike; a 3.1.1 subscriber's line stays
// as it was; the subscription's options and the payload format check do what they say.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "command_namespace.h"

namespace {

const std::string PEER = "peer=\"-h 127.0.0.1 -p 1883 -u " + PEER_USER.name + " -P " + PEER_USER.password + "\"\n";

class Mqtt5Command : public BrokerCommandTest {
protected:
    std::vector<nlohmann::json> json_lines(const std::string& name) const {
        std::vector<nlohmann::json> lines;
        std::istringstream in(file(name));
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
};

// Every property, a binary correlation data, and the same message seen by a 3.1.1 subscriber.
TEST_F(Mqtt5Command, EachPropertyRoundTripsThroughTheBroker) {
    run(PEER + R"sh(
timeout 10 "$ZARVOCTL" sub --user alice -t 'p/#' -n 4 --json --mqtt-version 5 >sub5.out 2>sub5.err &
sub5=$!
timeout 10 "$ZARVOCTL" sub --user alice --client-id old -t 'p/#' -n 4 --json >sub3.out 2>sub3.err &
sub3=$!
wait_log 'dev-sub 1 sandbox/alice/p/#'
wait_log 'old 1 sandbox/alice/p/#'
"$ZARVOCTL" pub --user alice -t p/once -m "$(printf 'h\303\251')" --mqtt-version 5 --user-property k=v --user-property k=v \
  --user-property 'a=b=c' --user-property 'e=' --message-expiry 600 --content-type 'text/plain; x="1"' \
  --response-topic re/ply --correlation-data id-1 --payload-format utf8 >pub1.out 2>pub1.err
echo $? >pub1.status
"$ZARVOCTL" pub --user alice -t p/bin -m x --mqtt-version 5 --qos 2 --correlation-data "$(printf '\377\001')" \
  --content-type '' >pub2.out 2>pub2.err
echo $? >pub2.status
printf 'one\ntwo\n' | "$ZARVOCTL" pub --user alice -t p/lines --stdin-lines --mqtt-version 5 --qos 0 \
  --user-property line=yes >pub3.out 2>pub3.err
echo $? >pub3.status
wait $sub5
echo $? >sub5.status
wait $sub3
echo $? >sub3.status
)sh");
    for (const auto* name : {"pub1.status", "pub2.status", "pub3.status", "sub5.status", "sub3.status"}) {
        EXPECT_EQ(file(name), "0\n") << name << ": " << file("pub1.err") << file("pub2.err") << file("pub3.err");
    }
    EXPECT_EQ(file("pub1.out"), "published=true\ntopic.mapped=sandbox/alice/p/once\nmessage=h\xC3\xA9\nbroker=" +
                                    std::string(ZARVO_SANDBOX_HOST) + ":1883\n");

    const auto lines = json_lines("sub5.out");
    ASSERT_EQ(lines.size(), 4u) << file("sub5.out");
    const auto& once = lines[0];
    EXPECT_EQ(once.at("topic"), "sandbox/alice/p/once");
    EXPECT_EQ(once.at("payload"), "h\xC3\xA9");
    EXPECT_EQ(once.at("payload_format"), 1);
    // What is left of its lifetime: a second may have passed.
    EXPECT_GE(once.at("message_expiry").get<int>(), 599);
    EXPECT_LE(once.at("message_expiry").get<int>(), 600);
    EXPECT_EQ(once.at("content_type"), "text/plain; x=\"1\"");
    EXPECT_EQ(once.at("response_topic"), "sandbox/alice/re/ply");
    EXPECT_EQ(once.at("correlation_data"), "id-1");
    EXPECT_EQ(once.at("user_properties"), nlohmann::json::parse(R"([["k","v"],["k","v"],["a","b=c"],["e",""]])"));
    // Exactly, in the order the keys are written.
    std::istringstream raw(file("sub5.out"));
    std::string second;
    std::getline(raw, second);
    std::getline(raw, second);
    EXPECT_EQ(second, R"({"topic":"sandbox/alice/p/bin","payload":"x","qos":1,"retain":false,"content_type":"",)"
                      R"("correlation_data_base64":"/wE="})");
    for (const auto* at : {&lines[2], &lines[3]}) {
        EXPECT_EQ(at->at("user_properties"), nlohmann::json::parse(R"([["line","yes"]])"));
        EXPECT_FALSE(at->contains("payload_format"));
    }
    EXPECT_EQ(lines[2].at("payload"), "one");
    EXPECT_EQ(lines[3].at("payload"), "two");

    // The 3.1.1 subscriber gets the same messages and no property: its lines are what they always were.
    EXPECT_EQ(file("sub3.out"), R"({"topic":"sandbox/alice/p/once","payload":"h)"
                                "\xC3\xA9"
                                R"(","qos":1,"retain":false})"
                                "\n"
                                R"({"topic":"sandbox/alice/p/bin","payload":"x","qos":1,"retain":false})"
                                "\n"
                                R"({"topic":"sandbox/alice/p/lines","payload":"one","qos":0,"retain":false})"
                                "\n"
                                R"({"topic":"sandbox/alice/p/lines","payload":"two","qos":0,"retain":false})"
                                "\n");
}

// The will's properties: published after its delay, with its lifetime, once the subscriber is gone.
TEST_F(Mqtt5Command, TheWillCarriesItsDelayAndExpiry) {
    run(PEER + R"sh(
timeout 10 mosquitto_sub $peer -i watcher -V mqttv5 -t sandbox/alice/gone -C 1 -F '%E %p' >will.out &
watcher=$!
wait_log 'watcher 0 sandbox/alice/gone'
"$ZARVOCTL" sub --user alice -t x --mqtt-version 5 --will-topic gone --will-message bye --will-delay 1 \
  --will-message-expiry 300 >/dev/null 2>&1 &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/x'
kill -9 $sub
date +%s.%N >killed
wait $watcher
date +%s.%N >arrived
)sh");
    const std::string out = file("will.out");
    EXPECT_TRUE(out == "300 bye\n" || out == "299 bye\n") << out;
    const double waited = std::stod(file("arrived")) - std::stod(file("killed"));
    EXPECT_GE(waited, 0.9);
}

// Retained messages: none at all with --retain-handling 2; with --retain-as-published a live one keeps
// its retain flag.
TEST_F(Mqtt5Command, RetainHandlingAndRetainAsPublished) {
    run(PEER + R"sh(
mosquitto_pub $peer -t sandbox/alice/r/kept -m kept -r -q 1
timeout 10 "$ZARVOCTL" sub --user alice -t 'r/#' -n 1 --format '%t %r\n' --mqtt-version 5 --retain-handling 2 \
  >never.out 2>/dev/null &
never=$!
timeout 10 "$ZARVOCTL" sub --user alice --client-id kept -t 'r/#' -n 2 --format '%t %r\n' --mqtt-version 5 \
  --retain-as-published >kept.out 2>/dev/null &
kept=$!
timeout 10 "$ZARVOCTL" sub --user alice --client-id plain -t 'r/#' -n 2 --format '%t %r\n' --mqtt-version 5 \
  >plain.out 2>/dev/null &
plain=$!
wait_log 'dev-sub 1 sandbox/alice/r/#'
wait_log 'kept 1 sandbox/alice/r/#'
wait_log 'plain 1 sandbox/alice/r/#'
mosquitto_pub $peer -t sandbox/alice/r/live -m live -r -q 1
wait $never $kept $plain
)sh");
    EXPECT_EQ(file("never.out"), "sandbox/alice/r/live 0\n");
    EXPECT_EQ(file("kept.out"), "sandbox/alice/r/kept 1\nsandbox/alice/r/live 1\n");
    EXPECT_EQ(file("plain.out"), "sandbox/alice/r/kept 1\nsandbox/alice/r/live 0\n");
}

// --payload-format utf8 refuses a payload that is not UTF-8 before it is sent; a stream delivers the
// lines before the first such line and says which one it was.
TEST_F(Mqtt5Command, PayloadFormatRefusesWhatIsNotUtf8) {
    run(PEER + R"sh(
timeout 10 "$ZARVOCTL" sub --user alice -t 'u/#' -n 3 --mqtt-version 5 >sub.out 2>/dev/null &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/u/#'
"$ZARVOCTL" pub --user alice -t u/m -m "$(printf 'a\377')" --mqtt-version 5 --payload-format utf8 >m.out 2>m.err
echo $? >m.status
printf 'ok\n\tstill text\n' >text
"$ZARVOCTL" pub --user alice -t u/f --file text --mqtt-version 5 --payload-format utf8 >f.out 2>f.err
echo $? >f.status
printf 'one\n\303\251\nb\300d\nlast\n' | "$ZARVOCTL" pub --user alice -t u/s --stdin-lines --mqtt-version 5 \
  --payload-format utf8 >s.out 2>s.err
echo $? >s.status
wait $sub
)sh");
    EXPECT_EQ(file("m.status"), "1\n");
    EXPECT_EQ(file("m.out"), "");
    EXPECT_EQ(file("m.err"), "Error: --payload-format utf8: the payload is not UTF-8\n");
    EXPECT_EQ(file("f.status"), "0\n") << file("f.err");
    EXPECT_EQ(file("s.status"), "1\n");
    EXPECT_EQ(file("s.err"),
              "Error: --payload-format utf8: line 3 is not UTF-8\nlines delivered before the error: 2\n");
    EXPECT_EQ(file("sub.out"), "ok\n\tstill text\n\none\n\xC3\xA9\n");
}

}  // namespace

namespace {

// --debug under MQTT 5: the broker's reason codes named, the properties shown, the token still never.
TEST_F(Mqtt5Command, DebugShowsReasonCodesAndPropertiesNeverTheToken) {
    run(PEER + R"sh(
"$ZARVOCTL" pub --user alice -t d -m m --mqtt-version 5 --debug --user-property 'k=v w' --correlation-data abc \
  >pub.out 2>pub.err
echo $? >pub.status
)sh");
    EXPECT_EQ(file("pub.status"), "0\n");
    const std::string err = file("pub.err");
    EXPECT_EQ(err.find(SANDBOX_USER.password), std::string::npos) << err;
    const auto has = [&err](const std::string& text) { return err.find(text) != std::string::npos; };
    EXPECT_TRUE(has(" user=alice password=[redacted] keepalive=30 clean=1 version=5\n")) << err;
    EXPECT_TRUE(has("debug: received CONNACK len=")) << err;
    EXPECT_TRUE(has(" rc=0x00 (Success)")) << err;
    EXPECT_TRUE(has(" topic=sandbox/alice/d (15 B) payload 1 B correlation_data 3 B user_property=k=v w\n")) << err;
    // No one subscribes to it, and the broker says so.
    EXPECT_TRUE(has(" id=1 rc=0x10 (No matching subscribers)\n")) << err;
}

}  // namespace

namespace {

// Each cycle of --loop, on a connection of its own, carries the properties again.
TEST_F(Mqtt5Command, EveryCycleOfALoopCarriesTheProperties) {
    run(PEER + R"sh(
timeout 10 "$ZARVOCTL" sub --user alice -t l -n 3 --format '%P|%C\n' --mqtt-version 5 >sub.out 2>/dev/null &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/l'
"$ZARVOCTL" pub --user alice -t l -m m --loop -i 0.1 --mqtt-version 5 --user-property n=1 --content-type c \
  >/dev/null 2>&1 &
loop=$!
wait $sub
kill $loop
)sh");
    EXPECT_EQ(file("sub.out"), "n=1|c\nn=1|c\nn=1|c\n");
}

}  // namespace

namespace {

// Properties count toward the packet limit: a publish they push past it is refused before it is sent,
// in the words of any oversized publish, once and in a stream alike.
TEST_F(Mqtt5Command, PropertiesPastThePacketLimitAreRefusedBeforeSending) {
    run(PEER + R"sh(
big=$(head -c 10300 /dev/zero | tr '\0' v)
timeout 5 mosquitto_sub $peer -t 'sandbox/alice/#' -W 2 >seen.out 2>/dev/null &
watcher=$!
sleep 0.3
"$ZARVOCTL" pub --user alice -t big -m m --mqtt-version 5 --user-property "k=$big" >once.out 2>once.err
echo $? >once.status
printf 'a\n' | "$ZARVOCTL" pub --user alice -t big --stdin-lines --mqtt-version 5 --content-type "$big" \
  >lines.out 2>lines.err
echo $? >lines.status
wait $watcher || true
)sh");
    const auto refused = [](std::string_view size) {
        return "Error: MQTT connection error: Mqtt state: Cannot send packet of size '" + std::string(size) +
               "'. It's greater than the broker's maximum packet size of: '10240'\n";
    };
    EXPECT_EQ(file("once.status"), "1\n");
    EXPECT_EQ(file("once.out"), "");
    EXPECT_EQ(file("once.err"), refused("10333"));
    EXPECT_EQ(file("lines.status"), "1\n");
    // The size without a topic alias: the smallest the line could go in.
    EXPECT_EQ(file("lines.err"), refused("10330") + "lines delivered before the error: 0\n");
    EXPECT_EQ(file("seen.out"), "");
}

}  // namespace

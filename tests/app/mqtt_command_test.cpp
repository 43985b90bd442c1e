// zarvoctl pub and sub as a user runs them: against the built-in host on port 1883, which a private
// network namespace points at a broker on loopback. Needs root to make the namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "broker_fixture.h"
#include "command_namespace.h"


namespace {

// Taken from a macro, so the expected reports follow whichever host the program is built for; the
// checks append the port themselves.
const std::string HOST = ZARVO_SANDBOX_HOST;
// What a stream told to go faster than the hosted broker allows says first.
const std::string FAST_STREAM_WARNING = "Warning: --rate 1000000 is above the hosted broker's limit of 10 msg/s\n";

// Tests here share one pattern: run() executes a shell script that leaves output, exit status and
// the broker's log in files, and file() reads them back for the checks. The scripts wait for a
// subscription to show in broker.log before publishing, because a message that is not retained
// never reaches a subscriber that comes later. Unless --client-id says otherwise the commands
// connect as dev-pub and dev-sub, the names the log checks search for.
class MqttCommand : public BrokerCommandTest {
protected:
    // Nothing anywhere may show the token.
    void expect_no_token() const {
        // The list is a union: a caller writes just some of these files. Output redirected to a
        // name that is not listed here goes unchecked, so a test using another name has to extend
        // the list.
        for (const char* name : {"broker.log", "broker.out", "pub.out", "pub.err", "sub.out", "sub.err", "loop.out",
                                 "loop.err"}) {
            EXPECT_EQ(file(name).find(SANDBOX_USER.password), std::string::npos) << name;
        }
    }
};

// Three messages are sent to a subscriber limited to two; the absence of "third" from its output
// shows that the count ended it, and not the end of the traffic. The filter is granted at QoS 1
// although no --qos is given, which is what the 1 in the awaited log line says.
TEST_F(MqttCommand, PubPrintsItsFourLinesAndSubStopsAfterTwoMessages) {
    // timeout bounds the subscriber: one that never reaches its count is killed after 10 s and
    // reports 124, so the status check fails instead of the script hanging in wait.
    run(R"sh(
timeout 10 "$ZARVOCTL" sub --user alice -t x -n 2 >sub.out 2>sub.err &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/x'
"$ZARVOCTL" pub --user alice -t x -m 'hello world' >pub.out 2>pub.err
echo $? >pub.status
"$ZARVOCTL" pub --user alice -t x -m 21.5 >/dev/null 2>&1
"$ZARVOCTL" pub --user alice -t x -m third >/dev/null 2>&1
wait $sub
echo $? >sub.status
)sh");
    EXPECT_EQ(file("pub.out"),
              "published=true\ntopic.mapped=sandbox/alice/x\nmessage=hello world\nbroker=" + HOST + ":1883\n");
    EXPECT_EQ(file("pub.err"), "");
    EXPECT_EQ(file("pub.status"), "0\n");
    EXPECT_EQ(file("sub.out"), "hello world\n21.5\n");
    EXPECT_EQ(file("sub.err"), "Subscribing to sandbox/alice/x \u2014 Ctrl+C to stop\n");
    // Status 0 shows that reaching the count is a success, and that timeout did not have to step
    // in.
    EXPECT_EQ(file("sub.status"), "0\n");
    expect_no_token();
}

// Lets the loop print at least three lines, then takes the broker away in order to end it. The
// number of cycles is therefore not fixed, and the checks compare counts with each other instead
// of with constants.
TEST_F(MqttCommand, PubLoopOpensOneConnectionPerCycleUntilTheBrokerGoes) {
    // The polling gives up after 250 rounds of 20 ms, about 5 s, so a loop that prints nothing
    // fails the count check below. The broker is waited for after the kill, so it is really gone
    // before the script watches for pub to end by itself.
    run(R"sh(
"$ZARVOCTL" pub --user alice -t x -m tick --loop -i 0.1 >loop.out 2>loop.err &
pub=$!
n=0
until [ "$(grep -c published loop.out)" -ge 3 ] || [ "$n" -ge 250 ]; do n=$((n + 1)); sleep 0.02; done
kill $broker
wait $broker
timeout 10 sh -c "while kill -0 $pub 2>/dev/null; do sleep 0.02; done"
wait $pub
echo $? >loop.status
)sh");
    const std::string out = file("loop.out");
    const std::string err = file("loop.err");
    const std::string log = file("broker.log");
    const std::string banner = "Looping publish to sandbox/alice/x every 100ms \u2014 Ctrl+C to stop\n";
    // The banner must come first and the connection error directly behind it: the next check looks
    // at position 0 of what remains, so any text between the two fails the test.
    EXPECT_EQ(err.substr(0, banner.size()), banner);
    // The broker stopped during a pause or, rarely, in the middle of a cycle.
    EXPECT_EQ(err.substr(banner.size()).rfind("Error: MQTT connection error: ", 0), 0) << err;
    EXPECT_EQ(file("loop.status"), "1\n");

    std::size_t lines = 0;
    // Moving on by one character after a match is enough, since the searched line cannot overlap
    // itself.
    for (std::size_t at = 0; (at = out.find("published: sandbox/alice/x\n", at)) != std::string::npos; ++at) ++lines;
    EXPECT_GE(lines, 3u);
    // If the size equals the count times the length of one line, there is no room for a partial
    // line or for any other output.
    EXPECT_EQ(out.size(), lines * std::string("published: sandbox/alice/x\n").size()) << out;
    std::size_t connections = 0;
    // In mosquitto's connection line p2 is MQTT 3.1.1, c1 a clean session and k30 a keep-alive of
    // 30 seconds, so the count also pins those three settings for the loop's connections.
    for (std::size_t at = 0; (at = log.find("as dev-pub (p2, c1, k30, u'alice')", at)) != std::string::npos; ++at) {
        ++connections;
    }
    // Each printed line needs a connection of its own. One more is allowed, because the broker may
    // go after accepting a cycle's connection but before that cycle has printed its line.
    EXPECT_GE(connections, lines);
    EXPECT_LE(connections, lines + 1);
    // Each cycle's connection is gone before the next one comes.
    EXPECT_EQ(log.find("already connected"), std::string::npos) << log;
    expect_no_token();
}

// An infinite interval is clamped to the largest 64-bit count of milliseconds, 2^64 - 1, which the
// banner shows. The danger is a pause that overflows to nothing, so the script stays 0.2 s after
// the first line to give a second one time to appear.
TEST_F(MqttCommand, AnIntervalBeyondAnySleepStillPausesTheLoop) {
    run(R"sh(
"$ZARVOCTL" pub --user alice -t x -m tick --loop -i inf >loop.out 2>loop.err &
pub=$!
n=0
until grep -q published loop.out || [ "$n" -ge 250 ]; do n=$((n + 1)); sleep 0.02; done
sleep 0.2
kill $pub
)sh");
    EXPECT_EQ(file("loop.err"), "Looping publish to sandbox/alice/x every 18446744073709551615ms \u2014 Ctrl+C to stop\n");
    // Exactly one line: a pause that had collapsed to zero would have printed more during the
    // extra 0.2 s.
    EXPECT_EQ(file("loop.out"), "published: sandbox/alice/x\n");
}

// With standard output closed, a printed line must never reach the broker connection: a payload that is
// itself an encoded PUBLISH would otherwise be published under the subscriber's identity.
TEST_F(MqttCommand, AClosedStandardOutputNeverBecomesTheBrokerConnection) {
    // These two strings make up the embedded packet. Their lengths, 20 and 17, matter below, and
    // the topic is also what the checks search for afterwards.
    const std::string forged_topic = "sandbox/alice/forged";
    const std::string forged_payload = "forged-by-payload";
    std::string packet = "\x30";  // PUBLISH, QoS 0
    // The remaining length covers the two length bytes, the topic and the payload: 2 + 20 + 17 =
    // 39. MQTT uses a single byte for it only up to 127, so longer strings would need a multi-byte
    // encoding here.
    packet += static_cast<char>(2 + forged_topic.size() + forged_payload.size());
    // High byte of the big-endian topic length; the low byte, 20, follows. A QoS 0 PUBLISH has no
    // packet id, so the payload comes directly after the topic.
    packet += '\0';
    packet += static_cast<char>(forged_topic.size());
    packet += forged_topic + forged_payload;
    write_file_bytes(dir_ / "packet.bin", packet);
    // `>&-` starts the command with descriptor 1 closed. The next descriptor a process opens takes
    // the lowest free number, so without a precaution the broker socket could become descriptor 1
    // and printed lines would go into it. The watcher prints topics only (-F %t), so the payload,
    // which contains the forged topic, cannot cause a false match.
    run(R"sh(
peer="-h 127.0.0.1 -p 1883 -u )sh" + PEER_USER.name + " -P " + PEER_USER.password + R"sh("
mosquitto_sub $peer -i watcher -t '#' -F %t >watch.out 2>&1 &
wait_log 'watcher 0 #'
timeout 10 "$ZARVOCTL" sub --user alice -t x -n 1 >&- 2>sub.err &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/x'
mosquitto_pub $peer -t sandbox/alice/x -f packet.bin
wait $sub
echo $? >sub.status
timeout 10 "$ZARVOCTL" pub --user alice -t x -m tick --loop -i 0.1 >&- 2>loop.err
echo $? >loop.status
mosquitto_pub $peer -t sandbox/alice/end -m end
n=0
until grep -qx sandbox/alice/end watch.out || [ "$n" -ge 250 ]; do n=$((n + 1)); sleep 0.02; done
)sh");
    // Error 9 is EBADF: the write has to fail as on a closed descriptor, which shows that nothing
    // usable for output has taken the place of standard output.
    const std::string closed = "Error: failed to write to standard output: Bad file descriptor (os error 9)\n";
    EXPECT_EQ(file("sub.err"), "Subscribing to sandbox/alice/x \u2014 Ctrl+C to stop\n" + closed);
    EXPECT_EQ(file("sub.status"), "1\n");
    EXPECT_EQ(file("loop.err"), "Looping publish to sandbox/alice/x every 100ms \u2014 Ctrl+C to stop\n" + closed);
    EXPECT_EQ(file("loop.status"), "1\n");
    const std::string watched = file("watch.out");
    // The end marker is published after both commands have finished. Seeing it shows that the
    // watcher was still receiving, so the missing forged topic below means it was not published,
    // and not that the watcher was late.
    EXPECT_NE(watched.find("sandbox/alice/end\n"), std::string::npos) << watched;
    EXPECT_EQ(watched.find(forged_topic), std::string::npos) << watched;
    // Every packet the broker took from our clients is one they sent themselves.
    const std::string log = file("broker.log");
    // Goes through every "Received" entry in the log, cutting it out up to its line end; the
    // peers' entries are skipped because their client ids do not begin with dev-.
    for (std::size_t at = 0; (at = log.find("Received ", at)) != std::string::npos; ++at) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        if (line.find(" from dev-") == std::string::npos) continue;
        // A list of what the two commands may send. PUBACK is not in it because the peer publishes
        // at QoS 0, so the subscriber has nothing to acknowledge. The PUBLISH entry fixes flags,
        // packet id and topic, so one with another topic fails.
        const bool own = line.rfind("Received CONNECT ", 0) == 0 || line.rfind("Received SUBSCRIBE ", 0) == 0 ||
                         line.rfind("Received DISCONNECT ", 0) == 0 || line.rfind("Received PINGREQ ", 0) == 0 ||
                         line.rfind("Received PUBLISH from dev-pub (d0, q1, r0, m1, 'sandbox/alice/x', ", 0) == 0;
        EXPECT_TRUE(own) << line;
    }
    // Bytes that do not form a valid packet would show up here, where the list above looks only at
    // packets the broker could parse.
    EXPECT_EQ(log.find("protocol error"), std::string::npos) << log;
    EXPECT_EQ(log.find(forged_topic), std::string::npos) << log;
}

// pub and sub hold the token: run as an ordinary user, they are non-dumpable, which the kernel shows by
// giving the files under their /proc/<pid> to root.
TEST_F(MqttCommand, PubAndSubHoldingTheTokenAreNotDumpable) {
    // Root's own processes have root-owned /proc entries in any case, so the commands run as uid
    // 65534 from a copy of the profiles that it owns. Mode 711 lets that user pass through the
    // directory without listing it. setpriv replaces itself with the command, so $sub and $pub are
    // the pids of zarvoctl. The log waits put the look at /proc after both have connected, when
    // they hold the token.
    run(R"sh(
cp -R profiles nobody && chown -R 65534:65534 nobody && chmod 711 "$DIR" || exit 93
export ZARVO_SANDBOX_PROFILE_ROOT="$DIR/nobody"
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
$as_nobody "$ZARVOCTL" sub --user alice -t x >/dev/null 2>&1 &
sub=$!
$as_nobody "$ZARVOCTL" pub --user alice -t y -m m --loop >/dev/null 2>&1 &
pub=$!
wait_log 'dev-sub 1 sandbox/alice/x'
wait_log 'Received PUBLISH from dev-pub'
stat -c %u "/proc/$sub/status" >sub.owner
stat -c %u "/proc/$pub/status" >pub.owner
kill $sub $pub
)sh");
    // A dumpable process would show 65534 here, the uid it runs under.
    EXPECT_EQ(file("sub.owner"), "0\n");
    EXPECT_EQ(file("pub.owner"), "0\n");
}

// The message and the profile root are the bytes the user gave, UTF-8 or not; the report shows them lossily.
TEST_F(MqttCommand, PubSendsTheMessageBytesAsGiven) {
    // Byte 0xFF never occurs in valid UTF-8. It is used in both the name of the profile root and
    // the message, so a conversion to text on either path would lose the directory or alter the
    // payload. With -N the peer adds no newline, and its file holds the payload bytes alone.
    run(R"sh(
root="$DIR/$(printf 'p\377')"
cp -R profiles "$root" || exit 93
peer="-h 127.0.0.1 -p 1883 -u )sh" + PEER_USER.name + " -P " + PEER_USER.password + R"sh("
mosquitto_sub $peer -t sandbox/alice/x -C 1 -N >peer.out 2>&1 &
peer=$!
wait_log 'sandbox/alice/x'
"$ZARVOCTL" pub --user alice -t x -m "$(printf '\377A')" --profile-root "$root" >pub.out 2>pub.err
echo $? >pub.status
timeout 10 sh -c "while kill -0 $peer 2>/dev/null; do sleep 0.02; done"
)sh");
    // The letter A is written as \x41 because a hex escape takes in all hex digits that follow:
    // "\xffA" would be read as one escape.
    EXPECT_EQ(file("peer.out"), "\xff\x41");
    // The report is text, so the invalid byte appears as U+FFFD while the peer above received it
    // unchanged.
    EXPECT_EQ(file("pub.out"),
              "published=true\ntopic.mapped=sandbox/alice/x\nmessage=\uFFFDA\nbroker=" + HOST + ":1883\n");
    EXPECT_EQ(file("pub.err"), "");
    EXPECT_EQ(file("pub.status"), "0\n");
}

// The subscriber prints text lines, so a payload of 0xFF and 'A' comes out as the three bytes of
// U+FFFD, the letter and a newline. The original bytes are kept only in forms such as the JSON
// line's payload_base64.
TEST_F(MqttCommand, SubPrintsEachPayloadAsOneLineOfLossyText) {
    run(R"sh(
timeout 10 "$ZARVOCTL" sub --user alice -t x -n 1 >sub.out 2>sub.err &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/x'
"$ZARVOCTL" pub --user alice -t x -m "$(printf '\377A')" >/dev/null 2>&1
wait $sub
echo $? >sub.status
)sh");
    // The literal is split so that the A does not become part of the \xBD escape.
    EXPECT_EQ(file("sub.out"), "\xEF\xBF\xBD" "A\n");
    EXPECT_EQ(file("sub.status"), "0\n");
}

// Two subscribers with overlapping filters receive the same two messages, one as topic and text,
// the other as JSON. The second needs a client id of its own: a broker closes an existing
// connection when another client arrives with the same id.
TEST_F(MqttCommand, SubShowsTopicsOrJsonLinesForAWildcardFilter) {
    run(R"sh(
timeout 10 "$ZARVOCTL" sub --user alice -t 's/#' -n 2 -v >topic.out 2>/dev/null &
plain=$!
timeout 10 "$ZARVOCTL" sub --user alice -t 's/+' -n 2 --json --client-id json-sub >json.out 2>/dev/null &
json=$!
wait_log 'dev-sub 1 sandbox/alice/s/#'
wait_log 'sandbox/alice/s/+'
"$ZARVOCTL" pub --user alice -t s/a -m "$(printf 'say "hi"\tnow')" >/dev/null 2>&1
"$ZARVOCTL" pub --user alice -t s/b -m "$(printf '\377A')" >/dev/null 2>&1
wait $plain $json
)sh");
    // With -v the topic and one space come before the payload. Quotes and the tab pass through
    // unescaped, unlike in the JSON form.
    EXPECT_EQ(file("topic.out"), "sandbox/alice/s/a say \"hi\"\tnow\nsandbox/alice/s/b \xEF\xBF\xBD" "A\n");
    std::istringstream lines(file("json.out"));
    std::vector<nlohmann::json> objects;
    // Parsing every line separately shows that each is a complete JSON document, and it makes the
    // comparison below independent of key order.
    for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 2u) << file("json.out");
    // A payload that is valid UTF-8 is given under "payload"; any other appears under
    // "payload_base64" instead. The bytes FF 41 encode to "/0E=".
    EXPECT_EQ(objects[0], (nlohmann::json{{"topic", "sandbox/alice/s/a"}, {"payload", "say \"hi\"\tnow"}, {"qos", 1},
                                          {"retain", false}}));
    EXPECT_EQ(objects[1], (nlohmann::json{{"topic", "sandbox/alice/s/b"}, {"payload_base64", "/0E="}, {"qos", 1},
                                          {"retain", false}}));
}

// Covers bad topics, a missing profile and a failed name lookup. In every case the one error line
// is all that may appear: no report, no subscribe or loop banner, and no connection in the
// broker's log.
TEST_F(MqttCommand, FailuresBeforeConnectingPrintOneErrorLineAndNoBanner) {
    // A hosts file without the built-in host, so that looking the host up fails.
    write_file_bytes(dir_ / "hosts.empty", "127.0.0.1 localhost\n");
    // The bind mount hides the working /etc/hosts from everything that follows, so the lookup case
    // has to stay last. The raw_lines case reads an empty input and must still fail: the topic is
    // checked even when there is no line to publish.
    run(R"sh(
"$ZARVOCTL" pub --user alice --raw -t 'a/+' -m m >raw.out 2>raw.err; echo $? >raw.status
"$ZARVOCTL" pub --user alice --raw -t 'a/#' --stdin-lines </dev/null >raw_lines.out 2>raw_lines.err; echo $? >raw_lines.status
"$ZARVOCTL" sub --user bob -t x >sub_missing.out 2>sub_missing.err; echo $? >sub_missing.status
"$ZARVOCTL" pub --user bob -t x -m m --loop >loop_missing.out 2>loop_missing.err; echo $? >loop_missing.status
mount --bind "$DIR/hosts.empty" /etc/hosts
"$ZARVOCTL" pub --user alice -t x -m m >lookup.out 2>lookup.err; echo $? >lookup.status
)sh");
    EXPECT_EQ(file("raw.err"), "Error: Invalid topic\n\na topic name may not hold '+' or '#': a/+\n");
    EXPECT_EQ(file("raw_lines.err"), "Error: Invalid topic\n\na topic name may not hold '+' or '#': a/#\n");
    const std::string missing = "Error: profile not found at " + (dir_ / "profiles/bob/profile.toml") +
                                "; run: zarvoctl sandbox profile init --user <user>\n";
    EXPECT_EQ(file("sub_missing.err"), missing);
    EXPECT_EQ(file("loop_missing.err"), missing);
    const std::string lookup = file("lookup.err");
    // Only the beginning is compared, because the resolver's own wording follows it.
    EXPECT_EQ(lookup.rfind("Error: MQTT connection error: I/O: failed to lookup address information: ", 0), 0) << lookup;
    for (const char* name : {"raw", "raw_lines", "sub_missing", "loop_missing", "lookup"}) {
        EXPECT_EQ(file(std::string(name) + ".out"), "") << name;
        EXPECT_EQ(file(std::string(name) + ".status"), "1\n") << name;
    }
    // Not one of them reached the broker.
    EXPECT_EQ(file("broker.log").find("New connection"), std::string::npos);
}

// A shell assignment to put in front of a script. The scripts use $peer unquoted so that it splits
// into separate options, which works only while the name and the password hold no whitespace.
const std::string PEER = "peer=\"-h 127.0.0.1 -p 1883 -u " + PEER_USER.name + " -P " + PEER_USER.password + "\"\n";

// Lower-case hex with two digits per byte and no separators, the form in which mosquitto_sub's %x
// prints a payload; \r gives "0d".
std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Without the cast a byte of 0x80 or above would be negative where char is signed, and the
        // shifted value would index in front of the table.
        out += DIGITS[static_cast<unsigned char>(c) >> 4];
        out += DIGITS[static_cast<unsigned char>(c) & 0x0F];
    }
    return out;
}

// Every source reaches an independent subscriber byte for byte; the report names the source and its size.
// What the broker would refuse by dropping the connection, which a reconnecting command would take for a
// network fault and try forever, is refused before connecting and not tried again.
TEST_F(MqttCommand, WhatTheBrokerWouldRefuseIsRefusedBeforeConnectingAndNeverRetried) {
    // timeout 10 catches a command that keeps reconnecting: it would end with 124 instead of the
    // expected 1 or 2. In the expected statuses, 2 stands for a rejected argument and 1 for a bad
    // topic or a packet that is too large.
    run(R"sh(
# The will's publish fits the limit; the CONNECT carrying it with the id, the user and the token does not.
will=$(head -c 10200 /dev/zero | tr '\0' w)
echo line | timeout 10 "$ZARVOCTL" pub --user alice -t x --stdin-lines --reconnect --will-topic w \
    --will-message "$will" >big.out 2>big.err; echo $? >big.status
timeout 10 "$ZARVOCTL" sub --user alice --raw -t "$(printf 'sandbox/alice/a\001')" --reconnect --wait 3 \
    >control.out 2>control.err; echo $? >control.status
timeout 10 "$ZARVOCTL" sub --user alice -t x --client-id "$(printf 'dev\033')" --reconnect --wait 3 \
    >id.out 2>id.err; echo $? >id.status
echo line | timeout 10 "$ZARVOCTL" pub --user alice -t x --stdin-lines --qos 2 --reconnect --client-id '' \
    >empty.out 2>empty.err; echo $? >empty.status
timeout 10 "$ZARVOCTL" sub --user alice --raw -t 'a/#/b' >filter.out 2>filter.err; echo $? >filter.status
timeout 10 "$ZARVOCTL" pub --user alice -t x -m m --raw --will-topic 'a/#' >will.out 2>will.err; echo $? >will.status
long=$(head -c 10300 /dev/zero | tr '\0' f)
timeout 10 "$ZARVOCTL" sub --user alice -t "$long" --reconnect >long_sub.out 2>long_sub.err; echo $? >long_sub.status
timeout 10 "$ZARVOCTL" pub --user alice -t x -m "$long" --loop >long_pub.out 2>long_pub.err; echo $? >long_pub.status
)sh");
    // A filter or a message over the packet limit, with the text it has once connected.
    EXPECT_EQ(file("long_sub.err"), "Error: MQTT connection error: Mqtt state: Cannot send packet of size '10322'. "
                                    "It's greater than the broker's maximum packet size of: '10240'\n");
    EXPECT_EQ(file("long_sub.status"), "1\n");
    // Both cases come to the same size. The PUBLISH has 1 + 2 header bytes, 2 + 15 for the topic,
    // 2 for the packet id and 10300 of message. The SUBSCRIBE has 1 + 2, 2 for the id, 2 + 10314
    // for the mapped filter and 1 for its QoS. Each is 10322.
    EXPECT_EQ(file("long_pub.err"), "Error: MQTT connection error: Mqtt state: Cannot send packet of size '10322'. "
                                    "It's greater than the broker's maximum packet size of: '10240'\n");
    EXPECT_EQ(file("long_pub.status"), "1\n");
    // The exact size depends on the lengths of the user name and the token, so only its leading
    // digits are compared.
    EXPECT_TRUE(file("big.err").starts_with("Error: MQTT connection error: the CONNECT would be 10")) << file("big.err");
    EXPECT_NE(file("big.err").find("bytes, over the broker's maximum packet size of 10240 (its client id, will, "
                                   "user name and token together)\n"),
              std::string::npos)
        << file("big.err");
    // --reconnect was given, yet this failure must not start a retry: the same CONNECT would be
    // too large every time.
    EXPECT_EQ(file("big.err").find("Reconnecting"), std::string::npos);
    EXPECT_EQ(file("big.status"), "1\n");
    EXPECT_NE(file("control.err").find("Error: unexpected argument for sub: --topic 'sandbox/alice/a\\x01': holds "
                                       "the control character U+0001, which the broker refuses\n"),
              std::string::npos)
        << file("control.err");
    EXPECT_EQ(file("control.status"), "2\n");
    EXPECT_NE(file("id.err").find("--client-id 'dev\\x1b': holds the control character U+001B"), std::string::npos)
        << file("id.err");
    EXPECT_EQ(file("id.status"), "2\n");
    // Without a fixed client id a later connection could not find the state of an unfinished QoS 2
    // exchange, so the combination is refused as an argument error.
    EXPECT_NE(file("empty.err").find("--client-id '' with --reconnect at --qos 2"), std::string::npos)
        << file("empty.err");
    EXPECT_EQ(file("empty.status"), "2\n");
    // '#' may only be the last level of a filter. For the publish and will topics the wildcards
    // themselves are the error, which is why the texts differ.
    EXPECT_EQ(file("filter.err"),
              "Error: Invalid topic\n\nsubscribe topic contains invalid MQTT wildcard placement: a/#/b\n");
    EXPECT_EQ(file("filter.status"), "1\n");
    EXPECT_EQ(file("will.err"), "Error: Invalid topic\n\na topic name may not hold '+' or '#': a/#\n");
    EXPECT_EQ(file("will.status"), "1\n");
    EXPECT_EQ(file("broker.log").find("New connection from"), std::string::npos) << "no connection for any of them";
}

// One peer subscribed to s/# collects the output of all sources in a single file, so its content
// checks the payloads, the order and the absence of anything extra together.
TEST_F(MqttCommand, EveryPayloadSourceArrivesByteForByte) {
    std::string binary;
    // All 256 byte values, among them NUL, newline and sequences that are not UTF-8. Sent with
    // --stdin, it also shows that this source is not split into lines.
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    // The largest payload a 10240-byte PUBLISH to sandbox/alice/s/big holds: 1 + 2 length bytes, the
    // topic field, the packet id.
    const std::string big(10240 - 3 - (2 + 19) - 2, 'b');
    write_file_bytes(dir_ / "binary.dat", binary);
    write_file_bytes(dir_ / "big.dat", big);
    // One byte more than fits: the input is within the 10240-byte read limit, but its packet comes
    // to 10241, so the packet check has to refuse it.
    write_file_bytes(dir_ / "over.dat", big + "!");
    // This one is over the read limit itself and fails while being read, with a different message
    // from over.dat.
    write_file_bytes(dir_ / "huge.dat", std::string(10241, 'h'));
    // The explicit length keeps the embedded NUL from ending the string. The 21 bytes make five
    // lines: "one", an empty one, "two\r", "\0three" and "last", the final one without a newline.
    write_file_bytes(dir_ / "lines.dat", std::string("one\n\ntwo\r\n\0three\nlast", 21));
    // The peer leaves after ten messages: file, stdin, empty and big give four, lines.dat five,
    // and "first" from the last stream one. The four failing commands before that stream must add
    // none, or the count would be used up early and the expected output would not match.
    run(PEER + R"sh(
mosquitto_sub $peer -t 'sandbox/alice/s/#' -C 10 -F '%t %x' >peer.out 2>&1 &
peer_pid=$!
wait_log 'sandbox/alice/s/#'
"$ZARVOCTL" pub --user alice -t s/file --file binary.dat >file.out 2>file.err
"$ZARVOCTL" pub --user alice -t s/stdin --stdin <binary.dat >stdin.out 2>stdin.err
"$ZARVOCTL" pub --user alice -t s/empty --stdin </dev/null >empty.out 2>&1
"$ZARVOCTL" pub --user alice -t s/big --file big.dat --qos 2 >big.out 2>&1
"$ZARVOCTL" pub --user alice -t s/lines --stdin-lines <lines.dat >lines.out 2>lines.err
"$ZARVOCTL" pub --user alice -t s/big --file over.dat >over.out 2>over.err; echo $? >over.status
"$ZARVOCTL" pub --user alice -t s/big --file huge.dat >huge.out 2>huge.err; echo $? >huge.status
"$ZARVOCTL" pub --user alice -t s/big --stdin <huge.dat >stdin_huge.out 2>stdin_huge.err; echo $? >stdin_huge.status
"$ZARVOCTL" pub --user alice -t s/big --file missing.dat >missing.out 2>missing.err; echo $? >missing.status
{ echo first; head -c 10241 huge.dat; echo; echo never; } | "$ZARVOCTL" pub --user alice -t s/long --stdin-lines >long.out 2>long.err; echo $? >long.status
timeout 10 sh -c "while kill -0 $peer_pid 2>/dev/null; do sleep 0.02; done"
)sh");
    // The commands run one after another, so the order is fixed. An empty line is still a message,
    // and a carriage return before the newline belongs to the payload.
    EXPECT_EQ(file("peer.out"), "sandbox/alice/s/file " + hex(binary) + "\nsandbox/alice/s/stdin " + hex(binary) +
                                    "\nsandbox/alice/s/empty \nsandbox/alice/s/big " + hex(big) +
                                    "\nsandbox/alice/s/lines " + hex("one") + "\nsandbox/alice/s/lines \n" +
                                    "sandbox/alice/s/lines " + hex("two\r") + "\nsandbox/alice/s/lines " +
                                    hex(std::string("\0three", 6)) + "\nsandbox/alice/s/lines " + hex("last") +
                                    "\nsandbox/alice/s/long " + hex("first") + "\n");
    const std::string broker = "broker=" + HOST + ":1883\n";
    EXPECT_EQ(file("file.out"), "published=true\ntopic.mapped=sandbox/alice/s/file\nsource=file:binary.dat\nbytes=256\n" +
                                    broker);
    EXPECT_EQ(file("stdin.out"), "published=true\ntopic.mapped=sandbox/alice/s/stdin\nsource=stdin\nbytes=256\n" + broker);
    EXPECT_EQ(file("empty.out"), "published=true\ntopic.mapped=sandbox/alice/s/empty\nsource=stdin\nbytes=0\n" + broker);
    EXPECT_EQ(file("big.out"), "published=true\ntopic.mapped=sandbox/alice/s/big\nsource=file:big.dat\nbytes=" +
                                   std::to_string(big.size()) + "\n" + broker);
    // Newlines are not counted: 3 + 0 + 4 + 6 + 4 = 17 bytes.
    EXPECT_EQ(file("lines.out"), "published=5\ntopic.mapped=sandbox/alice/s/lines\nsource=stdin-lines\nbytes=17\n" + broker);
    for (const char* name : {"file.err", "stdin.err", "lines.err"}) EXPECT_EQ(file(name), "") << name;
    EXPECT_EQ(file("over.err"), "Error: MQTT connection error: Mqtt state: Cannot send packet of size '10241'. It's "
                                "greater than the broker's maximum packet size of: '10240'\n");
    EXPECT_EQ(file("huge.err"), "Error: failed to read huge.dat: file is larger than the 10240 byte limit\n");
    EXPECT_EQ(file("stdin_huge.err"), "Error: failed to read standard input: input is larger than the 10240 byte limit\n");
    EXPECT_EQ(file("missing.err"), "Error: failed to read missing.dat: No such file or directory (os error 2)\n");
    // Lines are numbered from 1. The line before the oversized one was delivered and is counted;
    // the one after it is never sent.
    EXPECT_EQ(file("long.err"), "Error: failed to read standard input: line 2 is larger than the 10240 byte limit\n"
                                "lines delivered before the error: 1\n");
    // A failure leaves standard output empty, even for "long", where one line had already been
    // delivered.
    for (const char* name : {"over", "huge", "stdin_huge", "missing", "long"}) {
        EXPECT_EQ(file(std::string(name) + ".out"), "") << name;
        EXPECT_EQ(file(std::string(name) + ".status"), "1\n") << name;
    }
    expect_no_token();
}

// 70000 lines over one connection, more than there are packet ids, every one delivered, in order; shorter
// streams at QoS 0 and 2.
TEST_F(MqttCommand, StdinLinesDeliversEveryLineInOrderAtEachQos) {
    // The peer's subscriber may fall behind on a loaded machine: mosquitto drops what queues for it beyond
    // its default of 1000 messages, which would count against the stream.
    const std::string config = dir_ / "mosquitto.conf";
    // No log line per packet, which costs the broker more than the packet itself: the connections and the
    // subscriptions are what the script and the checks read, and the start the starter waits for.
    std::string text = read_file_bytes(config);
    // The fixture's configuration has to contain exactly this line. If it does not, find gives
    // npos and replace throws, so the test fails instead of running with the full log.
    const std::string all = "log_type all\n";
    text.replace(text.find(all), all.size(),
                 "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n");
    // A limit of 0 means no limit in mosquitto. The line is appended to the end, so the
    // configuration must end with a newline.
    write_file_bytes(config, text + "max_queued_messages 0\n");
    // 70000 is above 65535, the highest packet id, so ids have to be used again within the stream.
    // The script waits for the peer to exit before cmp; otherwise its file might still be growing.
    // The short streams use topics of their own, so their messages cannot reach an earlier peer.
    run(PEER + R"sh(
seq 1 70000 >seq.txt
mosquitto_sub $peer -t sandbox/alice/seq -C 70000 >peer.out 2>&1 &
peer_pid=$!
wait_log 'sandbox/alice/seq'
"$ZARVOCTL" pub --user alice -t seq --stdin-lines --rate 1000000 <seq.txt >pub.out 2>pub.err
echo $? >pub.status
timeout 20 sh -c "while kill -0 $peer_pid 2>/dev/null; do sleep 0.05; done"
cmp -s seq.txt peer.out && echo same >compare.out
seq 1 2000 >short.txt
for q in 0 2; do
    mosquitto_sub $peer -q $q -t sandbox/alice/seq$q -C 2000 >peer$q.out 2>&1 &
    peer_pid=$!
    wait_log "sandbox/alice/seq$q"
    "$ZARVOCTL" pub --user alice -t seq$q --stdin-lines --rate 1000000 --qos $q <short.txt >/dev/null 2>pub$q.err
    timeout 20 sh -c "while kill -0 $peer_pid 2>/dev/null; do sleep 0.05; done"
    cmp -s short.txt peer$q.out && echo same >compare$q.out
done
)sh");
    EXPECT_EQ(file("pub.status"), "0\n") << file("pub.err");
    // The byte count leaves out the newlines: 9 x 1 + 90 x 2 + 900 x 3 + 9000 x 4 + 60001 x 5 =
    // 338894.
    EXPECT_EQ(file("pub.out"), "published=70000\ntopic.mapped=sandbox/alice/seq\nsource=stdin-lines\nbytes=338894\n"
                               "broker=" + HOST + ":1883\n");
    EXPECT_EQ(file("compare.out"), "same\n");
    // One connection carried them all.
    const std::string log = file("broker.log");
    // The log is cut at the first mention of the second part's topic, because the short streams
    // open connections of their own.
    const std::string first_run = log.substr(0, log.find("sandbox/alice/seq0"));
    // The first and the last match are at the same place, so no second connection was opened for
    // the long stream.
    EXPECT_EQ(first_run.find("as dev-pub"), first_run.rfind("as dev-pub"));
    // QoS 0 and QoS 2 streams lose nothing either.
    for (const char* q : {"0", "2"}) {
        EXPECT_EQ(file(std::string("compare") + q + ".out"), "same\n") << q;
        EXPECT_EQ(file(std::string("pub") + q + ".err"), FAST_STREAM_WARNING) << q;
    }
}

// A line within the line limit whose packet is over the broker's limit ends the stream, but only after
// every line before it is delivered; the error says how many were.
TEST_F(MqttCommand, StdinLinesDeliversEveryLineBeforeOneWhosePacketIsTooLarge) {
    // The long line has exactly 10240 bytes, which the line limit still admits, but topic and
    // header take its packet over the limit. The second stream is hardly paced, so earlier lines
    // may still await acknowledgement when the long one is read. The peer expects 2 + 200 lines
    // and the marker, 203 in all; a stray "never" would take a place in that count.
    run(PEER + R"sh(
head -c 10240 /dev/zero | tr '\0' l >long.txt
{ echo one; echo two; cat long.txt; echo; echo never; } >two.in
{ seq 1 200; cat long.txt; echo; echo never; } >many.in
mosquitto_sub $peer -q 1 -t sandbox/alice/cut -C 203 >peer.out 2>&1 &
peer_pid=$!
wait_log 'sandbox/alice/cut'
"$ZARVOCTL" pub --user alice -t cut --stdin-lines <two.in >two.out 2>two.err; echo $? >two.status
"$ZARVOCTL" pub --user alice -t cut --stdin-lines --rate 1000000 <many.in >many.out 2>many.err; echo $? >many.status
mosquitto_pub $peer -q 1 -t sandbox/alice/cut -m end
timeout 10 sh -c "while kill -0 $peer_pid 2>/dev/null; do sleep 0.02; done"
)sh");
    std::string numbers;
    for (int i = 1; i <= 200; ++i) numbers += std::to_string(i) + "\n";
    // One comparison shows that all lines before the long one arrived in order, and that nothing
    // was sent after it.
    EXPECT_EQ(file("peer.out"), "one\ntwo\n" + numbers + "end\n");
    // 1 + 2 length bytes + 2 + 17 topic bytes + 2 id bytes + 10240.
    const std::string oversize =
        "Error: MQTT connection error: Mqtt state: Cannot send packet of size '10264'. It's "
        "greater than the broker's maximum packet size of: '10240'\n";
    // No --rate was given here, so there is no warning in front of the error, unlike in the next
    // check.
    EXPECT_EQ(file("two.err"), oversize + "lines delivered before the error: 2\n");
    EXPECT_EQ(file("many.err"), FAST_STREAM_WARNING + oversize + "lines delivered before the error: 200\n");
    for (const char* name : {"two", "many"}) {
        EXPECT_EQ(file(std::string(name) + ".out"), "") << name;
        EXPECT_EQ(file(std::string(name) + ".status"), "1\n") << name;
    }
}

// A broker that sends one message at a time and waits for its PUBACK (and queues the rest without limit)
// must not be kept waiting for a batch of acknowledgements. Held for the whole hold time each, 5000
// messages would take over 10 s; the bound is far above what they take without stalls. Every one of them
// is acknowledged before the subscriber exits.
TEST_F(MqttCommand, ABrokerWithAWindowOfOneIsNeverLeftWaitingOnHeldAcknowledgements) {
    // Replaces the fixture's configuration and has to come before run(). The extra settings allow
    // one unacknowledged message at a time and an unlimited queue, so none of the 5000 is dropped
    // while it waits its turn.
    write_broker_config(dir_.path(), 1883, BrokerAccess::open, "max_inflight_messages 1\nmax_queued_messages 0\n");
    // timeout 8 is the actual time limit: a subscriber that holds back acknowledgements needs over
    // 10 s, is killed and reports 124. The log is read only after the DISCONNECT has appeared, or
    // the last PUBACK might still be missing from it.
    run(PEER + R"sh(
seq 1 5000 >seq.txt
timeout 8 "$ZARVOCTL" sub --user alice -t one -n 5000 >sub.out 2>sub.err &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/one'
mosquitto_pub $peer -q 1 -t sandbox/alice/one -l <seq.txt
wait $sub
echo $? >sub.status
# The last acknowledgement travels with the DISCONNECT; the broker logs both once it has read them.
wait_log 'Received DISCONNECT from dev-sub'
)sh");
    EXPECT_EQ(file("sub.status"), "0\n") << file("sub.err");
    // Compared as a plain condition, so a mismatch does not print both texts of 5000 lines.
    EXPECT_TRUE(file("sub.out") == file("seq.txt"));
    const std::string log = file("broker.log");
    std::size_t acknowledged = 0;
    // Counts one log entry per acknowledgement; a total above 5000 would fail as well, so no
    // message may be acknowledged twice.
    for (std::size_t at = log.find("Received PUBACK from dev-sub"); at != std::string::npos;
         at = log.find("Received PUBACK from dev-sub", at + 1)) {
        ++acknowledged;
    }
    EXPECT_EQ(acknowledged, 5000U);
}

// Each QoS both ways, as the broker logs it: our publisher's flow, then the flow to our subscriber.
TEST_F(MqttCommand, EachQosGoesBothWaysWithItsWholeExchange) {
    // The rounds share the id dev-sub, so the loop counts DISCONNECT entries instead of looking
    // for one: after round q there must be q + 1 of them, which is what -gt "$q" tests. Looking
    // for the text alone would succeed at once from the second round on.
    run(R"sh(
for q in 0 1 2; do
    timeout 10 "$ZARVOCTL" sub --user alice -t q$q --qos $q -n 1 --json >sub$q.out 2>/dev/null &
    sub=$!
    wait_log "dev-sub $q sandbox/alice/q$q"
    "$ZARVOCTL" pub --user alice -t q$q -m "m$q" --qos $q >/dev/null 2>pub$q.err
    wait $sub
    # The broker logs the last acknowledgement once it has read it, before the DISCONNECT behind it.
    until [ "$(grep -c 'Received DISCONNECT from dev-sub' "$DIR/broker.log")" -gt "$q" ]; do sleep 0.02; done
done
)sh");
    const std::string log = file("broker.log");
    for (const int q : {0, 1, 2}) {
        const std::string n = std::to_string(q);
        // Compared as text, so this also fixes the key order and the spacing of the JSON line,
        // which the parsed comparison for wildcard filters leaves open.
        EXPECT_EQ(file("sub" + n + ".out"),
                  "{\"topic\":\"sandbox/alice/q" + n + "\",\"payload\":\"m" + n + "\",\"qos\":" + n + ",\"retain\":false}\n");
        EXPECT_EQ(file("pub" + n + ".err"), "");
        // A QoS 0 message has no packet id, and the broker logs 0 for it. At QoS 1 and 2 it is the
        // first message on a new connection and has id 1.
        const std::string id = q == 0 ? "m0" : "m1";
        EXPECT_NE(log.find("Received PUBLISH from dev-pub (d0, q" + n + ", r0, " + id + ", 'sandbox/alice/q" + n + "'"),
                  std::string::npos) << q;
        EXPECT_NE(log.find("Sending PUBLISH to dev-sub (d0, q" + n + ", r0, " + id + ", 'sandbox/alice/q" + n + "'"),
                  std::string::npos) << q;
    }
    // These steps belong to QoS 2 alone: PUBREC, PUBREL and PUBCOMP, first for our publisher
    // towards the broker and then for the broker towards our subscriber.
    for (const char* step : {"Sending PUBREC to dev-pub", "Received PUBREL from dev-pub", "Sending PUBCOMP to dev-pub",
                             "Received PUBREC from dev-sub", "Sending PUBREL to dev-sub", "Received PUBCOMP from dev-sub"}) {
        EXPECT_NE(log.find(step), std::string::npos) << step;
    }
    EXPECT_EQ(log.find("protocol error"), std::string::npos);
}

TEST_F(MqttCommand, RetainIsStoredAndAnEmptyRetainedMessageClearsIt) {
    // The log already holds a dev-sub subscription to this topic from the first reader. The script
    // therefore notes the log's length and searches only from there on; a plain wait_log would
    // match the old entry, and the live message could be sent too early.
    run(PEER + R"sh(
"$ZARVOCTL" pub --user alice -t r -m kept --retain >/dev/null 2>&1
timeout 10 "$ZARVOCTL" sub --user alice -t r -n 1 --json >stored.out 2>/dev/null
mosquitto_sub $peer -t sandbox/alice/r -C 1 -W 2 -F '%r %p' >peer_stored.out 2>&1
"$ZARVOCTL" pub --user alice -t r -m '' --retain >/dev/null 2>&1
# A live message once it has subscribed: a retained one would come before it.
since=$(wc -l <broker.log)
timeout 10 "$ZARVOCTL" sub --user alice -t r -n 1 --format '%r %p\n' >cleared.out 2>/dev/null &
sub=$!
timeout 5 sh -c "until tail -n +$since broker.log | grep -q ' dev-sub 1 sandbox/alice/r'; do sleep 0.02; done"
mosquitto_pub $peer -t sandbox/alice/r -m live
wait $sub; echo $? >cleared.status
)sh");
    EXPECT_EQ(file("stored.out"), "{\"topic\":\"sandbox/alice/r\",\"payload\":\"kept\",\"qos\":1,\"retain\":true}\n");
    EXPECT_EQ(file("peer_stored.out"), "1 kept\n");
    // %r prints the retain flag. A message still stored would have arrived first and been printed
    // as "1 ...", so a live message in first place shows that the store was empty.
    EXPECT_EQ(file("cleared.out"), "0 live\n");
    EXPECT_EQ(file("cleared.status"), "0\n");
    // The log confirms that the clearing message really was an empty PUBLISH with the retain flag
    // set (r1, 0 bytes).
    EXPECT_NE(file("broker.log").find("Received PUBLISH from dev-pub (d0, q1, r1, m1, 'sandbox/alice/r', ... (0 bytes))"),
              std::string::npos);
}

// A FIFO named by --file is waited on until its writer comes: its message, not an empty one, replaces
// the retained message. A writer that opens and closes it without writing still sends an empty one.
TEST_F(MqttCommand, FileFromAFifoWaitsForItsWriter) {
    // The pause gives both commands time to start waiting on their FIFO before a writer comes.
    // They have different client ids because they are connected to the same broker at the same
    // time, and a second client with the same id would push out the first.
    run(PEER + R"sh(
"$ZARVOCTL" pub --user alice -t r -m kept --retain >/dev/null 2>&1
mkfifo late.fifo empty.fifo
# The two side by side, the empty one with a client id of its own.
timeout 10 "$ZARVOCTL" pub --user alice -t r --file late.fifo --retain >late.out 2>late.err &
late_pid=$!
timeout 10 "$ZARVOCTL" pub --user alice -t e --file empty.fifo --client-id empty >empty.out 2>&1 &
empty_pid=$!
sleep 0.2
printf 'from the writer' >late.fifo
: >empty.fifo
wait $late_pid; echo $? >late.status
wait $empty_pid; echo $? >empty.status
mosquitto_sub $peer -t sandbox/alice/r -C 1 -W 2 -F '%r %p' >retained.out 2>&1
)sh");
    EXPECT_EQ(file("late.status"), "0\n");
    EXPECT_EQ(file("late.err"), "");
    EXPECT_EQ(file("late.out"), "published=true\ntopic.mapped=sandbox/alice/r\nsource=file:late.fifo\nbytes=15\nbroker=" +
                                    HOST + ":1883\n");
    // The 1 is the retain flag: the writer's text has replaced "kept" as the stored message.
    EXPECT_EQ(file("retained.out"), "1 from the writer\n");
    EXPECT_EQ(file("empty.status"), "0\n");
    // Opening and closing the FIFO without a write counts as an empty input and is published as
    // such, not reported as a failure.
    EXPECT_NE(file("empty.out").find("\nbytes=0\n"), std::string::npos) << file("empty.out");
}

TEST_F(MqttCommand, SubWaitEndsQuietlyWithoutACountAndFailsShortOfOne) {
    // The two side by side, the quiet one with a client id of its own.
    run(R"sh(
{ timeout 10 "$ZARVOCTL" sub --user alice -t w --wait 0.3 --client-id quiet >quiet.out 2>quiet.err
  echo $? >quiet.status; } &
quiet=$!
timeout 10 "$ZARVOCTL" sub --user alice -t w2 -n 3 --wait 0.6 >short.out 2>short.err &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/w2'
"$ZARVOCTL" pub --user alice -t w2 -m only >/dev/null 2>&1
wait $sub
echo $? >short.status
wait $quiet
)sh");
    // The same --wait ends in two ways: without -n the time limit is a normal end, with -n it is a
    // failure unless the count was reached.
    const std::string banner = "Subscribing to sandbox/alice/w \u2014 Ctrl+C to stop\n";
    EXPECT_EQ(file("quiet.out"), "");
    EXPECT_EQ(file("quiet.err"), banner);
    EXPECT_EQ(file("quiet.status"), "0\n");
    // The message that did arrive is printed even though the command then fails.
    EXPECT_EQ(file("short.out"), "only\n");
    // The limit given as 0.6 seconds is reported in milliseconds.
    EXPECT_EQ(file("short.err"), std::string("Subscribing to sandbox/alice/w2 \u2014 Ctrl+C to stop\n") + "Error: received 1 of 3 messages within 600 ms\n");
    EXPECT_EQ(file("short.status"), "1\n");
}

}  // namespace

// A stream stopped by SIGINT or SIGTERM reads no more, says how many lines got through, and dies of the
// signal. Run in the background, sh would start it ignoring SIGINT: env gives it the default back.
TEST_F(MqttCommand, AnInterruptedStreamReportsWhatWasDeliveredAndDiesOfTheSignal) {
    // The writer keeps the FIFO open with its long sleep, so the first stream is waiting for
    // input, not at its end, when SIGINT comes. `arrived` counts lines over both streams: 3 for
    // the first, then 5 once at least two of the second are through. The short sleep before the
    // peer is stopped lets messages already sent reach its file.
    run(PEER + R"sh(
mosquitto_sub $peer -t sandbox/alice/cut/# >peer.out 2>&1 &
peer_pid=$!
wait_log 'sandbox/alice/cut/#'
arrived() {
    n=0
    until [ "$(wc -l <peer.out)" -ge "$1" ]; do
        n=$((n + 1)); [ "$n" -le 250 ] || { echo "only $(wc -l <peer.out) arrived" >&2; exit 89; }
        sleep 0.02
    done
}
mkfifo trickle
{ for i in 1 2 3; do echo $i; sleep 0.05; done; sleep 30; } >trickle &
writer=$!
env --default-signal=INT "$ZARVOCTL" pub --user alice -t cut/int --stdin-lines --rate 1000 <trickle >int.out 2>int.err &
pub=$!
arrived 3
kill -INT $pub
wait $pub; echo $? >int.status
kill $writer
# Paced at ten a second, ten lines waiting: what was not yet sent stays unsent.
seq 1 10 >ten.txt
"$ZARVOCTL" pub --user alice -t cut/term --stdin-lines --rate 10 <ten.txt >term.out 2>term.err &
pub=$!
arrived 5
kill -TERM $pub
wait $pub; echo $? >term.status
sleep 0.3
kill $peer_pid
)sh");
    // A shell reports a death by signal as 128 plus its number: 130 for SIGINT (2), and 143 below
    // for SIGTERM (15).
    EXPECT_EQ(file("int.status"), "130\n");
    EXPECT_EQ(file("int.out"), "");
    EXPECT_EQ(file("int.err"), "Warning: --rate 1000 is above the hosted broker's limit of 10 msg/s\n"
                               "lines delivered before the interruption: 3\n");
    EXPECT_EQ(file("term.status"), "143\n");
    EXPECT_EQ(file("term.out"), "");
    const std::string peer = file("peer.out");
    // Counts the lines of both streams as the peer saw them; the first three belong to the
    // interrupted FIFO stream.
    const auto lines = static_cast<std::size_t>(std::count(peer.begin(), peer.end(), '\n'));
    ASSERT_GE(lines, 5U) << peer;
    // All ten lines of the second stream would make 13, so staying below that shows that the
    // signal stopped it part way.
    EXPECT_LT(lines, 13U) << peer;
    EXPECT_EQ(peer.substr(0, 6), "1\n2\n3\n");
    // The number reported must equal what the peer received: with 6 lines in its file, 6 - 3 = 3.
    // A rate of 10 is not above the limit, so no warning comes first.
    EXPECT_EQ(file("term.err"), "lines delivered before the interruption: " + std::to_string(lines - 3) + "\n");
}

// On a terminal the stream redraws one line with its counts and clears it at the end; with standard
// error a pipe, nothing of it appears.
TEST_F(MqttCommand, StdinLinesShowsItsProgressOnATerminalOnly) {
    // The pipeline is put in a file so that `script` can run it on a terminal. The report goes to
    // a file of its own and only standard error reaches the terminal. The pause after the third
    // line keeps the stream open long enough for a redraw that shows all three as delivered.
    write_file_bytes(dir_ / "tty.sh", R"sh(
{ for i in 1 2 3; do echo $i; sleep 0.05; done; sleep 0.4; } |
    "$ZARVOCTL" pub --user alice -t prog --stdin-lines --rate 1000 >tty_pub.out
)sh");
    // The two side by side, the one on a pipe with a client id of its own.
    run(R"sh(
{ { for i in 1 2 3; do echo $i; sleep 0.05; done; sleep 0.4; } |
    "$ZARVOCTL" pub --user alice -t prog --stdin-lines --rate 1000 --client-id piped 2>&1 >pipe_pub.out |
    cat >pipe.err; } &
piped=$!
script -qfec 'sh tty.sh' /dev/null </dev/null >tty.out 2>script.err; echo $? >tty.status
wait $piped
)sh");
    // Both runs send the same three one-digit lines, hence 3 bytes, and must give the same report
    // whether or not progress is shown.
    const std::string report = "published=3\ntopic.mapped=sandbox/alice/prog\nsource=stdin-lines\nbytes=3\nbroker=" +
                               HOST + ":1883\n";
    // The -e option makes `script` return the status of the command it ran, so this is the status
    // of the pipeline in tty.sh.
    EXPECT_EQ(file("tty.status"), "0\n") << file("script.err");
    EXPECT_EQ(file("tty_pub.out"), report);
    const std::string tty = file("tty.out");
    // The terminal turns a newline into carriage return and newline, so the text differs here from
    // the piped one below.
    const std::string warning = "Warning: --rate 1000 is above the hosted broker's limit of 10 msg/s\r\n";
    EXPECT_EQ(tty.substr(0, warning.size()), warning) << tty;
    // The carriage return in front shows that the counts are drawn from the start of the line,
    // over the previous ones.
    EXPECT_NE(tty.find("\rlines read 3, delivered 3, "), std::string::npos) << tty;
    EXPECT_NE(tty.find(" lines/s, elapsed 0:0"), std::string::npos) << tty;
    // Every drawing clears the rest of its line, and the last thing written clears the line itself.
    EXPECT_EQ(tty.substr(tty.size() - 4), "\r\x1b[K") << tty;
    // The search starts after the warning's own newline. A later one would mean that the progress
    // had moved to a new line instead of being redrawn in place.
    EXPECT_EQ(tty.find('\n', warning.size()), std::string::npos) << tty;
    EXPECT_EQ(file("pipe_pub.out"), report);
    // In the piped run standard error is pointed at the pipe before standard output is sent to its
    // file. In the other order both would end in that file and this check would see nothing.
    EXPECT_EQ(file("pipe.err"), "Warning: --rate 1000 is above the hosted broker's limit of 10 msg/s\n");
}

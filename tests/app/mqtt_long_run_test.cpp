// pub --stdin-lines and sub in long runs, as a user runs them: the stream's pace, reconnection after cut
// connections and a broker restart, kept sessions. A real mosquitto with persistence, restarted on its
// port; a cutting relay on loopback in front of it. Needs root to make the namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "broker_fixture.h"
#include "command_namespace.h"


namespace {

// Keeps its sessions and the messages queued for them across a restart (written at its exit).
std::string persistent(const std::string& dir) {
    return "persistence true\npersistence_location " + dir + "/\nautosave_interval 0\n";
}

const std::string PEER = "peer=\"-h 127.0.0.1 -u " + PEER_USER.name + " -P " + PEER_USER.password + "\"\n";

// Restarts the broker on the same port with its saved state: `restart_broker`, which waits for it to run.
const std::string RESTART = R"sh(
restart_broker() {
    kill $broker; wait $broker
    start_broker
}
lines_in() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
wait_lines() {
    n=0
    until [ "$(lines_in "$1")" -ge "$2" ]; do
        n=$((n + 1)); [ "$n" -le 1000 ] || { echo "fewer than $2 lines in $1" >&2; exit 88; }
        sleep 0.02
    done
}
)sh";

// A TCP relay from 127.0.0.1:1883 to the broker on 1884 that cuts each of its first connections after a
// number of bytes from the client, drawn with a fixed seed: at a different moment of the exchange each time.
const std::string RELAY = R"py(
import random, selectors, socket, sys
rng = random.Random(int(sys.argv[1]))
cuts = int(sys.argv[2])
# "bytes": cut inside the client's stream after a drawn number of bytes; "pubrel": cut once that many
# bytes have passed, just after the broker got a whole PUBREL and before its PUBCOMP can come back;
# "pubrec": cut at a drawn PUBREC of the client, which the broker never gets.
mode = sys.argv[3] if len(sys.argv) > 3 else "bytes"
listener = socket.create_server(("127.0.0.1", 1883))
open("relay.ready", "w").close()

def whole_packets(buffer):
    """The whole MQTT packets at the front of buffer, and the rest."""
    packets, at = [], 0
    while at + 2 <= len(buffer):
        length, shift, i = 0, 0, at + 1
        while i < len(buffer):
            length |= (buffer[i] & 0x7F) << shift
            shift += 7
            i += 1
            if not buffer[i - 1] & 0x80:
                break
        else:
            break
        if i + length > len(buffer):
            break
        packets.append(buffer[at:i + length])
        at = i + length
    return packets, buffer[at:]

def log_cut():
    with open("relay.cuts", "a") as log:
        log.write("cut\n")

while True:
    client, _ = listener.accept()
    try:
        broker = socket.create_connection(("127.0.0.1", 1884))
    except OSError:
        client.close()
        continue
    budget = (rng.randrange(3, 12) if mode == "pubrec" else rng.randrange(500, 1500)) if cuts > 0 else None
    cuts -= 1
    pending = b""
    sel = selectors.DefaultSelector()
    sel.register(client, selectors.EVENT_READ, broker)
    sel.register(broker, selectors.EVENT_READ, client)
    done = False
    while not done:
        for key, _ in sel.select():
            try:
                data = key.fileobj.recv(65536)
                if not data:
                    done = True
                    break
                if key.fileobj is client and budget is not None and mode == "pubrec":
                    packets, pending = whole_packets(pending + data)
                    for packet in packets:
                        if packet[0] == 0x50:
                            budget -= 1
                            if budget <= 0:
                                log_cut()
                                done = True
                                break
                        broker.sendall(packet)
                    if done:
                        break
                    continue
                if key.fileobj is client and budget is not None and mode == "pubrel":
                    packets, pending = whole_packets(pending + data)
                    for packet in packets:
                        broker.sendall(packet)
                        budget -= len(packet)
                        if budget <= 0 and packet[0] == 0x62:
                            log_cut()
                            done = True
                            break
                    if done:
                        break
                    continue
                if key.fileobj is client and budget is not None:
                    if len(data) >= budget:
                        key.data.sendall(data[:budget])
                        log_cut()
                        done = True
                        break
                    budget -= len(data)
                key.data.sendall(data)
            except OSError:
                done = True
                break
    sel.close()
    # The broker gets what was sent, then an end; the client a reset.
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    client.close()
    broker.close()
)py";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class MqttLongRun : public CommandNamespaceTest {};

// The default pace is the hosted broker's 10 a second; --rate sets another, above 10 with a warning.
// Measured where the messages arrive, over half a second each: the turns themselves are the stream's, on
// its clock, in the sandbox's tests.
TEST_F(MqttLongRun, StreamsKeepTheirPaceWithinTenPercent) {
    write_broker_config(dir_.path(), 1883);
    run(PEER + R"sh(
# The two streams side by side, on topics and client ids of their own.
mosquitto_sub $peer -t sandbox/alice/pace -q 1 -C 21 -F '%U %p' >fast.times 2>&1 &
fast_peer=$!
mosquitto_sub $peer -t sandbox/alice/pace10 -q 1 -C 6 -F '%U %p' >default.times 2>&1 &
default_peer=$!
wait_log 'sandbox/alice/pace10'
wait_log 'sandbox/alice/pace '
seq 1 21 | "$ZARVOCTL" pub --user alice -t pace --stdin-lines --rate 40 --client-id dev-fast >fast.out 2>fast.err &
fast_pub=$!
seq 1 6 | "$ZARVOCTL" pub --user alice -t pace10 --stdin-lines >default.out 2>default.err
wait $fast_pub
wait $fast_peer
wait $default_peer
printf 'a\nb\n' | "$ZARVOCTL" pub --user alice -t pace --stdin-lines --rate 500 >/dev/null 2>warn.err
)sh");
    const auto span = [this](const std::string& name, std::size_t count) {
        const auto lines = lines_of(file(name));
        EXPECT_EQ(lines.size(), count) << file(name);
        if (lines.size() != count) return 0.0;
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(lines[i].substr(lines[i].find(' ') + 1), std::to_string(i + 1));
        return std::stod(lines.back()) - std::stod(lines.front());
    };
    // 20 gaps of 25 ms, 5 gaps of 100 ms.
    EXPECT_NEAR(span("fast.times", 21), 0.5, 0.05);
    EXPECT_NEAR(span("default.times", 6), 0.5, 0.05);
    EXPECT_EQ(file("fast.err"), "Warning: --rate 40 is above the hosted broker's limit of 10 msg/s\n");
    EXPECT_EQ(file("default.err"), "");
    EXPECT_EQ(file("warn.err"), "Warning: --rate 500 is above the hosted broker's limit of 10 msg/s\n");
}

// The pace delays the next line only: a stream whose input has ended is done once its last line is
// acknowledged, however slow the pace, and a second line still waits for its turn.
TEST_F(MqttLongRun, APacedStreamEndsWithItsLastAcknowledgement) {
    write_broker_config(dir_.path(), 1883);
    run(PEER + R"sh(
mosquitto_sub $peer -t 'sandbox/alice/end/#' -q 1 -C 4 -F '%U %t %p' >end.times 2>&1 &
peer_pid=$!
wait_log 'sandbox/alice/end/#'
for rate in 0.05 0.0001; do
    date +%s.%N >took.$rate
    echo one | timeout 30 "$ZARVOCTL" pub --user alice -t end/$rate --stdin-lines --rate $rate >one.$rate 2>&1
    echo $? >>took.$rate; date +%s.%N >>took.$rate
done
printf 'a\nb\n' | timeout 30 "$ZARVOCTL" pub --user alice -t end/two --stdin-lines --rate 5 >two.out 2>&1
echo $? >two.status
wait $peer_pid
)sh");
    for (const std::string rate : {"0.05", "0.0001"}) {
        const auto took = lines_of(file("took." + rate));
        ASSERT_EQ(took.size(), 3u) << file("took." + rate);
        EXPECT_EQ(took[1], "0") << file("one." + rate);
        // The period is 20 s and more: the end comes long before it.
        EXPECT_LT(std::stod(took[2]) - std::stod(took[0]), 10.0) << rate;
        EXPECT_EQ(file("one." + rate).rfind("published=1\n", 0), 0u) << file("one." + rate);
    }
    EXPECT_EQ(file("two.status"), "0\n") << file("two.out");
    EXPECT_EQ(file("two.out").rfind("published=2\n", 0), 0u) << file("two.out");
    const auto times = lines_of(file("end.times"));
    ASSERT_EQ(times.size(), 4u) << file("end.times");
    EXPECT_EQ(times[2].substr(times[2].find(' ')), " sandbox/alice/end/two a");
    EXPECT_EQ(times[3].substr(times[3].find(' ')), " sandbox/alice/end/two b");
    // A fifth of a second apart at the source; what the subscriber sees may be a little less.
    EXPECT_GT(std::stod(times[3]) - std::stod(times[2]), 0.14) << file("end.times");
}

// Keep-alive 1 over several idle seconds: streams with nothing to send, started a sixth of a second apart
// so that the broker's once-a-second checks meet each at another point of its ping cycle, one waiting for
// its next turn, and a subscriber with nothing arriving. The broker drops none of them. Each stream stays
// idle for three of its pings: a connection that stopped pinging would be dropped within two and a half
// seconds.
TEST_F(MqttLongRun, IdleConnectionsWithAKeepAliveOfOneSurvive) {
    write_broker_config(dir_.path(), 1883);
    run(PEER + R"sh(
pings() { grep -c "Received PINGREQ from $1\$" "$DIR/broker.log"; }
idle_then() {
    n=0
    until [ "$(pings $1)" -ge 3 ]; do
        n=$((n + 1)); [ "$n" -le 400 ] || { echo "$1 pinged fewer than 3 times" >&2; exit 83; }
        sleep 0.05
    done
    echo late
}
"$ZARVOCTL" sub --user alice -t idle -n 1 --keepalive 1 >sub.out 2>sub.err &
sub_pid=$!
wait_log 'sandbox/alice/idle'
# Its second line waits two seconds for its turn.
(echo one; sleep 1; echo two) | "$ZARVOCTL" pub --user alice -t paced --stdin-lines --keepalive 1 \
    --client-id paced --rate 0.33 >paced.out 2>&1 &
paced_pid=$!
pids=
for n in 1 2 3 4 5 6; do
    idle_then idle-$n | "$ZARVOCTL" pub --user alice -t idle/$n --stdin-lines --keepalive 1 --client-id idle-$n \
        >pub.$n 2>&1 &
    pids="$pids $!"
    sleep 0.17
done
wait $paced_pid
for pid in $pids; do wait $pid; echo $? >>pub.status; done
mosquitto_pub $peer -t sandbox/alice/idle -m late
wait $sub_pid; echo $? >sub.status
)sh");
    EXPECT_EQ(file("pub.status"), "0\n0\n0\n0\n0\n0\n");
    for (int n = 1; n <= 6; ++n) {
        const std::string out = file("pub." + std::to_string(n));
        EXPECT_EQ(out.rfind("published=1\n", 0), 0u) << out;
    }
    EXPECT_EQ(file("paced.out").rfind("published=2\n", 0), 0u) << file("paced.out");
    EXPECT_EQ(file("sub.status"), "0\n") << file("sub.err");
    EXPECT_EQ(file("sub.out"), "late\n");
    EXPECT_EQ(file("broker.log").find("exceeded timeout"), std::string::npos) << file("broker.log");
}

// A kept session across a broker restart: what is published while the subscriber is away is delivered
// when it is back, and -n counts across both connections.
TEST_F(MqttLongRun, SubWithSessionReconnectsAndMissesNothingAcrossABrokerRestart) {
    write_broker_config(dir_.path(), 1883, BrokerAccess::open, persistent(dir_.path()));
    run(PEER + RESTART + R"sh(
"$ZARVOCTL" sub --user alice -t 'r/#' --qos 1 --reconnect --session -n 6 >sub.out 2>sub.err &
sub_pid=$!
wait_log 'sandbox/alice/r/#'
mosquitto_pub $peer -q 1 -t sandbox/alice/r/x -m one
mosquitto_pub $peer -q 1 -t sandbox/alice/r/x -m two
wait_lines sub.out 2
restart_broker
# The subscriber is still waiting to connect again: these arrive while it is away.
for m in three four five six; do mosquitto_pub $peer -q 1 -t sandbox/alice/r/x -m $m; done
wait $sub_pid; echo $? >sub.status
)sh");
    EXPECT_EQ(file("sub.out"), "one\ntwo\nthree\nfour\nfive\nsix\n");
    EXPECT_EQ(file("sub.status"), "0\n") << file("sub.err");
    const auto err = lines_of(file("sub.err"));
    ASSERT_GE(err.size(), 2u) << file("sub.err");
    EXPECT_EQ(err[0], "Subscribing to sandbox/alice/r/# \u2014 Ctrl+C to stop");
    const std::regex reconnecting(R"(Reconnecting in [0-9]+\.[0-9] s: MQTT connection error: .+)");
    for (std::size_t i = 1; i < err.size(); ++i) EXPECT_TRUE(std::regex_match(err[i], reconnecting)) << err[i];
    // The broker saw the same client id come back without a clean session.
    const std::string log = file("broker.log");
    EXPECT_NE(log.find("as dev-sub (p2, c0"), std::string::npos) << log;
}

// A QoS 2 subscriber with a kept session, cut at a PUBREC the broker never gets, after the line was
// printed: the broker sends that message again with DUP on the next connection, and it is printed once.
TEST_F(MqttLongRun, AKeptQos2SessionCutBeforeAPubRecPrintsEachMessageOnce) {
    write_broker_config(dir_.path(), 1884, BrokerAccess::open);
    write_file_bytes(dir_ / "relay.py", RELAY);
    run(PEER + RESTART + R"sh(
/usr/bin/python3 relay.py 3 1 pubrec >relay.out 2>&1 &
n=0; until [ -f relay.ready ]; do n=$((n + 1)); [ "$n" -le 250 ] || exit 87; sleep 0.02; done
timeout 20 "$ZARVOCTL" sub --user alice -t q2 --qos 2 --reconnect --session -n 30 >sub.out 2>sub.err &
sub_pid=$!
wait_log 'sandbox/alice/q2'
seq 1 30 | mosquitto_pub $peer -p 1884 -q 2 -t sandbox/alice/q2 -l
wait $sub_pid; echo $? >sub.status
)sh");
    std::string expected;
    for (int i = 1; i <= 30; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(file("sub.out"), expected);
    EXPECT_EQ(file("sub.status"), "0\n") << file("sub.err");
    EXPECT_EQ(file("relay.cuts"), "cut\n") << file("relay.out");
    EXPECT_NE(file("sub.err").find("Reconnecting in "), std::string::npos) << file("sub.err");
}

// A --session subscriber ended by SIGINT or SIGTERM in the middle of a flood, while its reader is behind:
// it ends as the signal does, and every message it acknowledged was written, so the next run with the same
// client id prints the rest. Lines may come twice, never not at all. Run in the background, sh would
// start it ignoring SIGINT: env gives it the default back.
TEST_F(MqttLongRun, AnInterruptedSessionSubscriberLosesNothingItAcknowledged) {
    write_broker_config(dir_.path(), 1883, BrokerAccess::open, "max_queued_messages 0\n");
    run(PEER + RESTART + R"sh(
acks() { grep -c "Received PUBACK from s$1 " "$DIR/broker.log"; }
# The two signals on their own topics and client ids, side by side.
round() {
    sig=$1
    # A reader that falls behind: it reads nothing until the signal has come, so the subscriber waits in
    # its write when it does.
    mkfifo $sig.pipe
    { n=0; until [ -f $sig.killed ]; do n=$((n + 1)); [ "$n" -le 1000 ] || exit 85; sleep 0.02; done
      cat >$sig.1.out; } <$sig.pipe &
    reader=$!
    env --default-signal=INT "$ZARVOCTL" sub --user alice -t f$sig --qos 1 --session --client-id s$sig \
        >$sig.pipe 2>$sig.1.err &
    sub_pid=$!
    wait_log "sandbox/alice/f$sig"
    seq -f "%0100g" 1 5000 | mosquitto_pub $peer -q 1 -t sandbox/alice/f$sig -l &
    pub_pid=$!
    # Messages acknowledged, then no more for a while: the pipe is full and the subscriber waits in its
    # write. How many came before depends on how the first reads were batched, which load changes.
    n=0; last=-1
    until now=$(acks $sig); [ "$now" -ge 50 ] && [ "$now" -eq "$last" ]; do
        n=$((n + 1)); [ "$n" -le 100 ] || { echo "$sig: no stall in the flood, $now acknowledged" >&2; exit 84; }
        last=$now; sleep 0.2
    done
    kill -$sig $sub_pid
    wait $sub_pid; echo $? >$sig.1.status
    : >$sig.killed
    wait $pub_pid
    wait $reader
    # Once the broker has seen the connection end, every acknowledgement it will count is in its log: the
    # session brings again each message of the 5000 it has none for, and the next run waits for those.
    n=0
    until grep -qE "Received DISCONNECT from s$sig|Client s$sig closed its connection|Socket error on client s$sig," \
        "$DIR/broker.log"; do
        n=$((n + 1)); [ "$n" -le 250 ] || { echo "$sig: the broker never saw the end" >&2; exit 83; }
        sleep 0.02
    done
    left=$((5000 - $(acks $sig)))
    "$ZARVOCTL" sub --user alice -t f$sig --qos 1 --session --client-id s$sig -n $left --wait 10 \
        >$sig.2.out 2>$sig.2.err
    echo $? >$sig.2.status
}
round INT & int=$!
round TERM & term=$!
wait $int || exit $?
wait $term || exit $?
)sh");
    for (const std::string sig : {"INT", "TERM"}) {
        EXPECT_EQ(file(sig + ".1.status"), sig == "INT" ? "130\n" : "143\n") << file(sig + ".1.err");
        EXPECT_EQ(file(sig + ".2.status"), "0\n") << file(sig + ".2.err");
        std::set<int> seen;
        // The signal may end the run inside a write: a line cut short there was never acknowledged, so
        // the second run prints it whole.
        const std::string first_out = file(sig + ".1.out");
        const auto first = lines_of(first_out.substr(0, first_out.rfind('\n') + 1));
        const auto second = lines_of(file(sig + ".2.out"));
        for (const auto* run : {&first, &second}) {
            for (const auto& line : *run) seen.insert(std::stoi(line));
        }
        EXPECT_EQ(seen.size(), 5000u) << sig << ": first run " << first.size() << " lines, second " << second.size();
        EXPECT_EQ(*seen.begin(), 1);
        EXPECT_EQ(*seen.rbegin(), 5000);
        std::cout << sig << ": " << first.size() << " + " << second.size() << " lines\n";
    }
}

// --wait bounds the whole run, the waits between connections included: a broker that stays down ends it
// on time with the count it reached.
TEST_F(MqttLongRun, WaitBoundsAReconnectingSub) {
    write_broker_config(dir_.path(), 1883);
    run(PEER + R"sh(
"$ZARVOCTL" sub --user alice -t w --reconnect --wait 2.5 -n 3 >sub.out 2>sub.err &
sub_pid=$!
wait_log 'sandbox/alice/w'
mosquitto_pub $peer -q 1 -t sandbox/alice/w -m one
n=0; until [ -s sub.out ]; do n=$((n + 1)); [ "$n" -le 250 ] || exit 86; sleep 0.02; done
kill $broker; wait $broker
wait $sub_pid; echo $? >sub.status
)sh");
    EXPECT_EQ(file("sub.out"), "one\n");
    EXPECT_EQ(file("sub.status"), "1\n");
    const auto err = lines_of(file("sub.err"));
    ASSERT_GE(err.size(), 3u) << file("sub.err");
    EXPECT_EQ(err[1].rfind("Reconnecting in ", 0), 0u) << file("sub.err");
    EXPECT_EQ(err.back().rfind("Error: ", 0), 0u) << file("sub.err");
    EXPECT_NE(err.back().find('1'), std::string::npos) << file("sub.err");
}

// --wait holds while standard output takes nothing: a reader that stays but never reads does not hold
// the subscriber past it, and the end says why.
TEST_F(MqttLongRun, WaitBoundsASubWhoseReaderNeverReads) {
    write_broker_config(dir_.path(), 1883);
    run(PEER + R"sh(
mkfifo held
exec 3<>held
timeout 10 "$ZARVOCTL" sub --user alice -t b --wait 0.8 >held 2>sub.err &
sub_pid=$!
wait_log 'sandbox/alice/b'
seq -f "%0100g" 1 3000 | mosquitto_pub $peer -q 1 -t sandbox/alice/b -l
wait $sub_pid; echo $? >sub.status
)sh");
    EXPECT_EQ(file("sub.status"), "1\n") << file("sub.err");
    EXPECT_EQ(file("sub.err"), "Subscribing to sandbox/alice/b \u2014 Ctrl+C to stop\n"
                               "Error: failed to write to standard output: still blocked when the wait of 800 ms "
                               "ended\n");
}

// Refusals are final even with --reconnect: a wrong token ends the command at once, with no retry.
TEST_F(MqttLongRun, ARefusedLoginIsNotRetried) {
    write_broker_config(dir_.path(), 1883);
    write_sandbox_profile(dir_ / "profiles", "bob", "bob", "wrong");
    run(R"sh(
"$ZARVOCTL" sub --user bob -t x --reconnect -n 1 >sub.out 2>sub.err; echo $? >sub.status
/usr/bin/printf 'l\n' | "$ZARVOCTL" pub --user bob -t x --stdin-lines --reconnect >pub.out 2>pub.err; echo $? >pub.status
"$ZARVOCTL" pub --user bob -t x -m m --loop --reconnect >loop.out 2>loop.err; echo $? >loop.status
)sh");
    EXPECT_EQ(file("sub.status"), "1\n");
    EXPECT_EQ(file("pub.status"), "1\n");
    EXPECT_EQ(file("loop.status"), "1\n");
    for (const char* name : {"sub.err", "pub.err", "loop.err"}) {
        EXPECT_EQ(file(name).find("Reconnecting"), std::string::npos) << file(name);
        EXPECT_NE(file(name).find("Error: MQTT connection error"), std::string::npos) << file(name);
    }
}

// The will reaches the broker in the CONNECT, mapped into the namespace, and is published when the
// connection ends without a DISCONNECT; a will topic that no publish could use is refused before connecting.
TEST_F(MqttLongRun, TheWillIsPublishedWhenTheConnectionIsLost) {
    write_broker_config(dir_.path(), 1883);
    run(PEER + R"sh(
mosquitto_sub $peer -t 'sandbox/alice/status/#' -v -C 1 >will.out 2>&1 &
peer_pid=$!
wait_log 'sandbox/alice/status/#'
"$ZARVOCTL" sub --user alice -t x --keepalive 5 --will-topic status/alice --will-message gone --will-qos 1 >/dev/null 2>&1 &
sub_pid=$!
wait_log 'as dev-sub'
kill -9 $sub_pid
wait $peer_pid
"$ZARVOCTL" sub --user alice -t x --raw --will-topic 'a/#' >raw.out 2>raw.err; echo $? >raw.status
"$ZARVOCTL" sub --user alice -t x --will-topic 'a/+' >plus.out 2>plus.err; echo $? >plus.status
big=$(head -c 10300 /dev/zero | tr '\0' a)
"$ZARVOCTL" pub --user alice -t x -m hi --will-topic w --will-message "$big" >big.out 2>big.err; echo $? >big.status
)sh");
    // A will no subscriber of ours could take, as a publish of that size would be, is refused first.
    EXPECT_EQ(file("big.err"), "Error: MQTT connection error: Mqtt state: Cannot send packet of size '10320'. It's "
                               "greater than the broker's maximum packet size of: '10240'\n");
    EXPECT_EQ(file("big.status"), "1\n");
    EXPECT_EQ(file("broker.log").find("-pub"), std::string::npos) << "no connection for it";
    EXPECT_EQ(file("will.out"), "sandbox/alice/status/alice gone\n");
    EXPECT_NE(file("broker.log").find("as dev-sub (p2, c1, k5,"), std::string::npos);
    EXPECT_EQ(file("raw.err"), "Error: Invalid topic\n\na topic name may not hold '+' or '#': a/#\n");
    EXPECT_EQ(file("plus.err"), "Error: Invalid topic\n\npublish topic must not contain MQTT wildcards: a/+\n");
    EXPECT_EQ(file("raw.status"), "1\n");
    EXPECT_EQ(file("plus.status"), "1\n");
}

// Two subscribers of one user, both with the profile's client id, take the connection from each other;
// so do two streams whose lines keep coming (each connection completes a line or two before the other
// takes it over, which is no connection that lasted). Each says once what is likely, and both back off:
// fewer than ten connections in twenty seconds. The two pairs run side by side, one client id each.
TEST_F(MqttLongRun, TwoCommandsWithOneClientIdAreToldSoAndBackOff) {
    write_broker_config(dir_.path(), 1883);
    run(R"sh(
feed() { while :; do echo line || exit 0; sleep 0.2; done; }
"$ZARVOCTL" sub --user alice -t twin --reconnect >sub.one.out 2>sub.one.err &
s1=$!
"$ZARVOCTL" sub --user alice -t twin --reconnect >sub.two.out 2>sub.two.err &
s2=$!
feed | "$ZARVOCTL" pub --user alice -t twin-lines --stdin-lines --reconnect >pub.one.out 2>pub.one.err &
p1=$!
feed | "$ZARVOCTL" pub --user alice -t twin-lines --stdin-lines --reconnect >pub.two.out 2>pub.two.err &
p2=$!
sleep 20
kill $s1 $s2 $p1 $p2; wait $s1 $s2 $p1 $p2 || true
)sh");
    const std::string log = file("broker.log");
    for (const std::string command : {"sub", "pub"}) {
        SCOPED_TRACE(command);
        const std::string as = " as dev-" + command + " ";
        std::size_t connections = 0;
        for (auto at = log.find(as); at != std::string::npos; at = log.find(as, at + 1)) ++connections;
        EXPECT_GE(connections, 3u) << log;
        EXPECT_LT(connections, 10u) << log;
        const std::string hint =
            "Warning: connections keep ending soon after the broker accepts them; another client "
            "with client id 'dev-" + command + "' is likely taking them over: give each running command its own "
            "--client-id\n";
        for (const std::string& name : {command + ".one.err", command + ".two.err"}) {
            const std::string err = file(name);
            const auto at = err.find(hint);
            EXPECT_NE(at, std::string::npos) << err;
            EXPECT_EQ(err.find(hint, at + 1), std::string::npos) << err;
        }
    }
}

// pub --loop --reconnect through a broker restart: the failed cycle is tried again until the broker is
// back, then the loop goes on at its interval; every cycle reported published reached a subscriber with a
// kept session.
TEST_F(MqttLongRun, ALoopThatReconnectsGoesOnAtItsIntervalAfterARestart) {
    write_broker_config(dir_.path(), 1883, BrokerAccess::open, persistent(dir_.path()));
    run(PEER + RESTART + R"sh(
mosquitto_sub $peer -i watcher -c -q 1 -t sandbox/alice/loop >peer.out 2>peer.err &
peer_pid=$!
wait_log 'sandbox/alice/loop'
"$ZARVOCTL" pub --user alice -t loop -m tick --loop -i 0.2 --reconnect >pub.out 2>pub.err &
pub_pid=$!
wait_lines pub.out 3
kill $broker; wait $broker
sleep 2
before=$(lines_in pub.out)
/usr/sbin/mosquitto -c "$DIR/mosquitto.conf" >>"$DIR/broker.out" 2>&1 &
broker=$!
up=$(date +%s%N)
wait_lines pub.out $((before + 6))
echo $(( ($(date +%s%N) - up) / 1000000 )) >after.ms
echo $before >before.count
kill $pub_pid; wait $pub_pid
n=0; until [ "$(lines_in peer.out)" -ge "$(lines_in pub.out)" ]; do n=$((n + 1)); [ "$n" -le 250 ] || break; sleep 0.02; done
kill $peer_pid
)sh");
    const auto err = lines_of(file("pub.err"));
    ASSERT_GE(err.size(), 2u) << file("pub.err");
    EXPECT_EQ(err[0], "Looping publish to sandbox/alice/loop every 200ms \u2014 Ctrl+C to stop");
    const std::regex reconnecting(R"(Reconnecting in [0-9]+\.[0-9] s: MQTT connection error: .+)");
    for (std::size_t i = 1; i < err.size(); ++i) EXPECT_TRUE(std::regex_match(err[i], reconnecting)) << err[i];
    // Nothing published while the broker was down: the cycle that failed waited for it.
    const auto published = lines_of(file("pub.out"));
    for (const auto& line : published) EXPECT_EQ(line, "published: sandbox/alice/loop");
    // Back within its first quick wait, then six cycles at 0.2 s.
    EXPECT_LT(std::stoi(file("after.ms")), 1300 + 6 * 200 + 800) << file("pub.err");
    const auto received = lines_of(file("peer.out"));
    EXPECT_GE(received.size(), published.size());
    EXPECT_LE(received.size(), published.size() + err.size());
}

// A stream with nothing to send does not try a broker that is down again: at the end of its input it ends
// at once, having published nothing; input that comes later is what it connects for.
TEST_F(MqttLongRun, AStreamWithoutInputDoesNotRetryABrokerThatIsDown) {
    write_broker_config(dir_.path(), 1883);
    run(PEER + R"sh(
kill $broker; wait $broker
timeout 5 "$ZARVOCTL" pub --user alice -t s --stdin-lines --reconnect </dev/null >null.out 2>null.err; echo $? >null.status
start=$(date +%s%N)
{ sleep 2; } | timeout 10 "$ZARVOCTL" pub --user alice -t s --stdin-lines --reconnect >held.out 2>held.err; echo $? >held.status
echo $(( ($(date +%s%N) - start) / 1000000 )) >held.ms
{ sleep 1; echo late; sleep 1; } | timeout 20 "$ZARVOCTL" pub --user alice -t s --stdin-lines --reconnect >late.out 2>late.err &
late=$!
sleep 2.5
/usr/sbin/mosquitto -c "$DIR/mosquitto.conf" >>"$DIR/broker.out" 2>&1 &
broker=$!
wait $late; echo $? >late.status
)sh");
    const std::string report =
        "topic.mapped=sandbox/alice/s\nsource=stdin-lines\nbytes=0\nbroker=" + std::string(ZARVO_SANDBOX_HOST) +
        ":1883\n";
    for (const std::string name : {"null", "held"}) {
        EXPECT_EQ(file(name + ".status"), "0\n") << file(name + ".err");
        EXPECT_EQ(file(name + ".out"), "published=0\n" + report);
        EXPECT_EQ(file(name + ".err"), "");
    }
    // It ended as its input did, not a wait later.
    EXPECT_LT(std::stoi(file("held.ms")), 3000);
    EXPECT_EQ(file("late.status"), "0\n") << file("late.err");
    EXPECT_EQ(file("late.out").substr(0, 12), "published=1\n") << file("late.err");
    EXPECT_NE(file("late.err").find("Reconnecting in "), std::string::npos) << file("late.err");
}

// A fast stream through a relay that cuts it three times, then a broker restart: every line arrives, in
// order of first arrival, at an independent subscriber with a kept session. Lines sent again after a cut
// may arrive twice at QoS 1, at most a window's worth per cut.
class StreamAcrossCuts : public MqttLongRun, public ::testing::WithParamInterface<int> {};

TEST_P(StreamAcrossCuts, ArrivesCompleteAndInOrder) {
    const int qos = GetParam();
    write_broker_config(dir_.path(), 1884, BrokerAccess::open, persistent(dir_.path()));
    write_file_bytes(dir_ / "relay.py", RELAY);
    const std::string q = std::to_string(qos);
    run(PEER + RESTART + "q=" + q + (qos == 2 ? " mode=pubrel" : " mode=bytes") + R"sh(
/usr/bin/python3 relay.py 7 3 $mode >relay.out 2>&1 &
n=0; until [ -f relay.ready ]; do n=$((n + 1)); [ "$n" -le 250 ] || exit 87; sleep 0.02; done
mosquitto_sub $peer -p 1884 -i watcher -c -q $q -t sandbox/alice/cuts >peer.out 2>peer.err &
peer_pid=$!
wait_log 'sandbox/alice/cuts'
seq 1 400 >lines.txt
"$ZARVOCTL" pub --user alice -t cuts --stdin-lines --reconnect --rate 200 --qos $q <lines.txt >pub.out 2>pub.err &
pub_pid=$!
wait_lines relay.cuts 3
wait_lines peer.out 220
restart_broker
wait $pub_pid; echo $? >pub.status
# Every line once at least: then the subscriber has them all.
n=0; until [ "$(sort -un peer.out | wc -l)" -ge 400 ]; do n=$((n + 1)); [ "$n" -le 500 ] || break; sleep 0.02; done
kill $peer_pid
)sh");
    EXPECT_EQ(file("pub.status"), "0\n") << file("pub.err") << file("relay.out");
    EXPECT_EQ(file("pub.out"),
              "published=400\ntopic.mapped=sandbox/alice/cuts\nsource=stdin-lines\nbytes=1092\n"
              "broker=" +
                  std::string(ZARVO_SANDBOX_HOST) + ":1883\n");
    const auto got = lines_of(file("peer.out"));
    std::vector<int> first_seen;
    std::set<int> seen;
    for (const auto& line : got) {
        if (seen.insert(std::stoi(line)).second) first_seen.push_back(std::stoi(line));
    }
    std::vector<int> expected(400);
    for (int i = 0; i < 400; ++i) expected[i] = i + 1;
    EXPECT_EQ(first_seen, expected);
    const std::size_t duplicates = got.size() - first_seen.size();
    // Four losses of the connection (three cuts, one restart), each with at most a window in flight at
    // QoS 1. At QoS 2 the stream keeps its session, so the cuts between a PUBREL and its PUBCOMP make no
    // second copy.
    EXPECT_LE(duplicates, qos == 1 ? 4u * 64u : 0u) << file("peer.out");
    if (qos == 2) {
        EXPECT_NE(file("broker.log").find("as dev-pub (p2, c0"), std::string::npos);
    }
    const auto err = lines_of(file("pub.err"));
    EXPECT_GE(err.size(), 5u) << file("pub.err");  // the warning, then three cuts and the restart at least
    RecordProperty("duplicates", static_cast<int>(duplicates));
    std::cout << "qos " << qos << ": " << duplicates << " duplicates, " << err.size() - 1 << " reconnections\n";
}

INSTANTIATE_TEST_SUITE_P(Qos, StreamAcrossCuts, ::testing::Values(1, 2));

}  // namespace

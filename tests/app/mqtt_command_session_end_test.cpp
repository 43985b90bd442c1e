// How pub and sub end their sessions with a real broker, run as a user runs them against the built-in
// host, which a private network namespace points at a broker on loopback. Needs root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "broker_fixture.h"
#include "command_namespace.h"


namespace {

const std::string HOST = ZARVO_SANDBOX_HOST;

class MqttSessionEnd : public CommandNamespaceTest {
protected:
    void SetUp() override {
        CommandNamespaceTest::SetUp();
        if (IsSkipped()) return;
        write_broker_config(dir_.path(), 1883, BrokerAccess::own_namespace);
    }
};

TEST_F(MqttSessionEnd, SubEndsAtOnceWhenTheBrokerRefusesTheFilter) {
    run(R"sh(
timeout 10 "$ZARVOCTL" sub --user alice --raw -t other/x >sub.out 2>sub.err
echo $? >sub.status
wait_log 'Received DISCONNECT from dev-sub'
)sh");
    EXPECT_EQ(file("sub.err"), "Subscribing to other/x \u2014 Ctrl+C to stop\n"
                               "Error: the broker refused the subscription to 'other/x'\n");
    EXPECT_EQ(file("sub.status"), "1\n");
    EXPECT_EQ(file("sub.out"), "");
}

TEST_F(MqttSessionEnd, PubLoopSaysDisconnectBeforeItsPause) {
    // A pause longer than the broker's keep-alive allowance (1.5 x 30 s): the DISCONNECT has to come
    // while it runs, or the broker would drop the idle connection for a keep-alive timeout.
    run(R"sh(
"$ZARVOCTL" pub --user alice -t x -m tick --loop -i 50 >loop.out 2>loop.err &
wait_log 'Received DISCONNECT from dev-pub'
)sh");
    EXPECT_EQ(file("loop.out"), "published: sandbox/alice/x\n");
    const std::string log = file("broker.log");
    EXPECT_LT(log.find("Sending PUBACK to dev-pub"), log.find("Received DISCONNECT from dev-pub")) << log;
}

}  // namespace

namespace {

const std::string PEER = "peer=\"-h 127.0.0.1 -p 1883 -u " + PEER_USER.name + " -P " + PEER_USER.password + "\"\n";

// Shell helpers for a subscriber's end: `watch_will TOPIC` subscribes a peer to a will topic, `left ID`
// waits until the broker has seen client ID go, `no_will TOPIC` then publishes a marker there and waits for
// the watcher to print it: whatever the watcher printed before the marker came as the will.
const std::string WILL_WATCH = PEER + R"sh(
watch_will() {
    mosquitto_sub $peer -q 1 -t "sandbox/alice/$1" >"$1.will" 2>&1 &
    wait_log "sandbox/alice/$1 (QoS 1)"
}
left() {
    n=0
    until grep -qE "Client $1 (disconnected|closed its connection)" "$DIR/broker.log"; do
        n=$((n + 1)); [ "$n" -le 250 ] || { echo "$1 never left" >&2; exit 89; }; sleep 0.02
    done
}
no_will() {
    mosquitto_pub $peer -q 1 -t "sandbox/alice/$1" -m marker
    n=0; until grep -q marker "$1.will"; do n=$((n + 1)); [ "$n" -le 250 ] || exit 88; sleep 0.02; done
}
)sh";

const std::string BANNER_H = "Subscribing to sandbox/alice/h \u2014 Ctrl+C to stop\n";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The end of a subscriber against a real broker that anyone may use, so that peers watch its will.
class MqttSubEnd : public CommandNamespaceTest {
protected:
    void SetUp() override {
        CommandNamespaceTest::SetUp();
        if (IsSkipped()) return;
        write_broker_config(dir_.path(), 1883);
    }
};

// `sub | head -1`: once the reader has gone, sub ends with status 0 and no error, after a DISCONNECT (no
// will). The line it failed to write was never acknowledged, so its kept session brings it, and all after
// it, to the next run. Standard output that fails any other way is an error, as ever.
TEST_F(MqttSubEnd, AReaderThatHasGoneEndsSubQuietly) {
    run(WILL_WATCH + R"sh(
watch_will w
{ "$ZARVOCTL" sub --user alice -t h --qos 1 --session --client-id gone --will-topic w --will-message left \
    2>sub.err; echo $? >sub.status; } | head -1 >head.out &
wait_log 'gone 1 sandbox/alice/h'
i=0
until [ -f sub.status ]; do
    i=$((i + 1)); [ "$i" -le 50 ] || exit 87
    mosquitto_pub $peer -q 1 -t sandbox/alice/h -m "$i"
    sleep 0.1
done
echo $i >published
left gone
no_will w
"$ZARVOCTL" sub --user alice -t h --qos 1 --session --client-id gone --wait 1 >again.out 2>again.err
"$ZARVOCTL" sub --user alice -t full -n 1 >/dev/full 2>full.err &
full=$!
wait_log 'dev-sub 1 sandbox/alice/full'
mosquitto_pub $peer -q 1 -t sandbox/alice/full -m x
wait $full; echo $? >full.status
)sh");
    EXPECT_EQ(file("sub.status"), "0\n");
    EXPECT_EQ(file("sub.err"), BANNER_H);
    EXPECT_EQ(file("head.out"), "1\n");
    EXPECT_EQ(file("w.will"), "marker\n");
    EXPECT_NE(file("broker.log").find("Received DISCONNECT from gone"), std::string::npos);
    // From the line that failed on, every one published comes again, in order.
    const int published = std::stoi(file("published"));
    const auto again = lines_of(file("again.out"));
    ASSERT_FALSE(again.empty()) << file("again.err");
    EXPECT_GE(std::stoi(again.front()), 2);
    for (std::size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i], std::to_string(published - static_cast<int>(again.size() - 1 - i)));
    }
    EXPECT_EQ(file("full.status"), "1\n");
    EXPECT_EQ(file("full.err"), "Subscribing to sandbox/alice/full \u2014 Ctrl+C to stop\n"
                                "Error: failed to write to standard output: No space left on device (os error 28)\n");
}

// SIGINT and SIGTERM end a subscriber that has a will and a kept session with a DISCONNECT: its will is
// never published, the acknowledgement of the line it wrote went first, and the session keeps what comes
// after; the process still dies of the signal. Run in the background, sh would start it ignoring SIGINT:
// env gives it the default back.
TEST_F(MqttSubEnd, ASignalEndsSubWithADisconnect) {
    run(WILL_WATCH + R"sh(
round() {
    sig=$1
    watch_will w$sig
    env --default-signal=INT "$ZARVOCTL" sub --user alice -t s$sig --qos 1 --session --client-id s$sig \
        --will-topic w$sig --will-message left >$sig.1.out 2>$sig.1.err &
    sub=$!
    wait_log "s$sig 1 sandbox/alice/s$sig"
    mosquitto_pub $peer -q 1 -t sandbox/alice/s$sig -m one
    n=0; until [ -s $sig.1.out ]; do n=$((n + 1)); [ "$n" -le 250 ] || exit 86; sleep 0.02; done
    kill -$sig $sub
    wait $sub; echo $? >$sig.1.status
    left s$sig
    mosquitto_pub $peer -q 1 -t sandbox/alice/s$sig -m two
    no_will w$sig
    "$ZARVOCTL" sub --user alice -t s$sig --qos 1 --session --client-id s$sig --wait 1 >$sig.2.out 2>$sig.2.err
}
round INT & int=$!
round TERM & term=$!
wait $int || exit $?
wait $term || exit $?
)sh");
    const std::string log = file("broker.log");
    for (const std::string sig : {"INT", "TERM"}) {
        EXPECT_EQ(file(sig + ".1.status"), sig == "INT" ? "130\n" : "143\n") << file(sig + ".1.err");
        EXPECT_EQ(file(sig + ".1.out"), "one\n");
        EXPECT_EQ(file(sig + ".1.err"), "Subscribing to sandbox/alice/s" + sig + " \u2014 Ctrl+C to stop\n");
        EXPECT_EQ(file("w" + sig + ".will"), "marker\n") << sig;
        EXPECT_NE(log.find("Received DISCONNECT from s" + sig), std::string::npos) << sig;
        EXPECT_EQ(file(sig + ".2.out"), "two\n") << file(sig + ".2.err");
    }
}

// A peer on the built-in host's port that takes one connection and records what it got in MODE.bytes (hex):
// `connack` never answers the CONNECT, `suback` answers it and nothing after. MODE.seen says it got there.
const std::string SILENT_PEER = R"py(
import socket, sys
mode = sys.argv[1]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', 1883))
server.listen(1)
open(mode + '.ready', 'w').close()
peer, _ = server.accept()
peer.settimeout(15)
got = b''
try:
    while True:
        data = peer.recv(4096)
        if not data:
            break
        if not got and mode == 'suback':
            peer.sendall(b'\x20\x02\x00\x00')
        got += data
        connect = 2 + got[1] if len(got) > 1 else len(got) + 1
        if mode == 'connack' or len(got) > connect:
            open(mode + '.seen', 'w').close()
except socket.timeout:
    pass
open(mode + '.bytes', 'w').write(got.hex())
)py";

// `ends_by SIG NAME PID` sends the signal and gives the process 3 s to end; its status goes to NAME.status.
const std::string ENDS_BY = R"sh(
ends_by() {
    kill -$1 $3
    ( sleep 3; kill -9 $3 2>/dev/null ) & dog=$!
    wait $3; echo $? >$2.status
    kill $dog 2>/dev/null
}
wait_file() {
    n=0; until [ -f "$1" ]; do n=$((n + 1)); [ "$n" -le 250 ] || { echo "no $1" >&2; exit 85; }; sleep 0.02; done
}
)sh";

// A signal at each stage of a subscriber's life ends it promptly and by the signal: waiting for the
// CONNACK, waiting for the SUBACK (after a DISCONNECT), blocked in a write to a reader that never reads
// (after a DISCONNECT), and waiting to connect again.
TEST_F(MqttSubEnd, ASignalEndsSubPromptlyAtEveryStage) {
    // The broker elsewhere: the silent peer has the built-in host's port.
    write_broker_config(dir_.path(), 1884);
    write_file_bytes(dir_ / "peer.py", SILENT_PEER);
    run(ENDS_BY + R"sh(
for stage in connack:INT suback:TERM; do
    mode=${stage%%:*}
    /usr/bin/python3 peer.py $mode >$mode.peer 2>&1 & peer=$!
    wait_file $mode.ready
    env --default-signal=INT "$ZARVOCTL" sub --user alice -t x >$mode.out 2>$mode.err & sub=$!
    wait_file $mode.seen
    ends_by ${stage#*:} $mode $sub
    wait $peer
done
)sh");
    write_broker_config(dir_.path(), 1883);
    // The next broker's ' running' must be its own.
    std::filesystem::remove(dir_ / "broker.log");
    run(PEER + ENDS_BY + R"sh(
acks() { grep -c "Received PUBACK from slow " "$DIR/broker.log"; }
mkfifo held
exec 3<>held
env --default-signal=INT "$ZARVOCTL" sub --user alice -t f --qos 1 --client-id slow >held 2>slow.err & sub=$!
wait_log 'slow 1 sandbox/alice/f'
seq -f "%0100g" 1 3000 | mosquitto_pub $peer -q 1 -t sandbox/alice/f -l &
pub=$!
n=0; last=-1
until now=$(acks); [ "$now" -ge 300 ] && [ "$now" -eq "$last" ]; do
    n=$((n + 1)); [ "$n" -le 100 ] || { echo "no stall, $now acknowledged" >&2; exit 84; }
    last=$now; sleep 0.2
done
ends_by INT slow $sub
wait $pub
env --default-signal=INT "$ZARVOCTL" sub --user alice -t r --reconnect >backoff.out 2>backoff.err & sub=$!
wait_log 'dev-sub 1 sandbox/alice/r'
kill $broker; wait $broker
n=0; until grep -q 'Reconnecting in ' backoff.err; do n=$((n + 1)); [ "$n" -le 250 ] || exit 83; sleep 0.02; done
ends_by TERM backoff $sub
)sh");
    EXPECT_EQ(file("connack.status"), "130\n") << file("connack.err");
    EXPECT_EQ(file("suback.status"), "143\n") << file("suback.err");
    const std::string suback = file("suback.bytes");
    EXPECT_EQ(suback.substr(suback.size() - 4), "e000") << suback;
    EXPECT_EQ(file("slow.status"), "130\n") << file("slow.err");
    EXPECT_NE(file("broker.log").find("Received DISCONNECT from slow"), std::string::npos) << file("broker.log");
    EXPECT_EQ(file("backoff.status"), "143\n") << file("backoff.err");
}

}  // namespace

namespace {

// sub -n N over a QoS 1 flood, its reader slow: the count (or the wait) ends it while the broker is still
// sending, and the broker must read the DISCONNECT before the connection's end, or it publishes the will.
// A watcher sees only the marker published after the last round.
class SubCountInAFlood : public BrokerCommandTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(SubCountInAFlood, EndsWithADisconnectTheBrokerReads) {
    const Transport transport = GetParam();
    use_broker(transport);
    run(peer_line(transport) + "flags=\"" + client_flags(transport) + "\"\n" + R"sh(
seq 1 100000 | sed 's/$/ padding-padding-padding-padding-padding/' >lines.txt
mosquitto_sub $peer -q 1 -t 'sandbox/alice/w/#' >wills.out 2>&1 &
wait_log 'sandbox/alice/w/# (QoS 1)'
{ while :; do mosquitto_pub $peer -q 1 -t sandbox/alice/f -l <lines.txt || exit 0; done; } &
sleep 0.3
for i in 1 2 3 4 5 6 7 8; do
    { "$ZARVOCTL" sub --user alice -t f --qos 1 -n $((40 + i * 29)) --will-topic w/$i --will-message gone $flags \
        2>/dev/null; echo $? >>status; } | { sleep 0.2; head -c 2000 >/dev/null; cat >/dev/null; }
done
# The wait's end, as a success and with a count it did not reach.
for count in "" "-n 100000000"; do
    { "$ZARVOCTL" sub --user alice -t f --qos 1 $count --wait 0.6 --will-topic w/wait --will-message gone $flags \
        2>/dev/null; echo $? >>wait.status; } | { sleep 0.2; cat >/dev/null; }
done
mosquitto_pub $peer -q 1 -t sandbox/alice/w/end -m marker
n=0; until grep -q marker wills.out; do n=$((n + 1)); [ "$n" -le 500 ] || exit 88; sleep 0.02; done
)sh");
    EXPECT_EQ(file("wills.out"), "marker\n");
    EXPECT_EQ(file("status"), "0\n0\n0\n0\n0\n0\n0\n0\n");
    const std::string log = file("broker.log");
    std::size_t disconnects = 0;
    for (auto at = log.find("Received DISCONNECT from dev-sub"); at != std::string::npos;
         at = log.find("Received DISCONNECT from dev-sub", at + 1)) {
        ++disconnects;
    }
    EXPECT_EQ(file("wait.status"), "0\n1\n");
    EXPECT_EQ(disconnects, 10u);
}

INSTANTIATE_TEST_SUITE_P(Each, SubCountInAFlood, ::testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& info) { return info.param == Transport::Plain ? "Plain" : "Tls"; });

}  // namespace

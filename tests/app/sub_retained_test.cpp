// sub's control of retained messages as a user runs it, against a real broker in a private namespace:
// retained and live messages mixed, each option's output, and what clearing leaves on the broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "broker_fixture.h"
#include "command_namespace.h"


namespace {

const std::string PEER = "peer=\"-h 127.0.0.1 -p 1883 -u " + PEER_USER.name + " -P " + PEER_USER.password + "\"\n" + R"sh(
# left_after_clearing FILTER ARGS...: the retained messages the broker still holds under FILTER, in left.out.
# A live message on that filter follows once the peer has subscribed: they all come before it.
left_after_clearing() {
  filter=$1; shift
  since=$(wc -l <broker.log)
  timeout 5 mosquitto_sub $peer -i lookout -t "$filter" --retained-only -W 4 "$@" >left.out 2>/dev/null &
  lookout=$!
  timeout 5 sh -c "until tail -n +$since broker.log | grep -q ' lookout 0 '; do sleep 0.02; done"
  mosquitto_pub $peer -t "$(echo "$filter" | sed 's/#$/end/')" -m end
  wait $lookout || true
}
)sh";

// Two retained messages inside alice's namespace and one outside it; sub then starts, and once it has
// subscribed two live messages follow.
const std::string SCENE = PEER + R"sh(
mosquitto_pub $peer -t sandbox/alice/r/one -m kept-one -r -q 1
mosquitto_pub $peer -t sandbox/alice/r/two -m kept-two -r -q 1
mosquitto_pub $peer -t sandbox/bob/r/other -m kept-other -r -q 1
# run_sub NAME ARGS...: sub in the background; live messages follow once it has subscribed.
run_sub() {
  name=$1; shift
  since=$(wc -l <broker.log)
  timeout 10 "$ZARVOCTL" sub --user alice "$@" >$name.out 2>$name.err &
  sub=$!
  timeout 5 sh -c "until tail -n +$since broker.log | grep -q ' dev-sub 1 '; do sleep 0.02; done"
  mosquitto_pub $peer -t sandbox/alice/r/live -m live-one -q 1
  mosquitto_pub $peer -t sandbox/alice/r/live -m live-two -q 1
  wait $sub; echo $? >$name.status
}
)sh";

class SubRetained : public BrokerCommandTest {};

TEST_F(SubRetained, EachOptionPrintsItsShareOfRetainedAndLiveMessages) {
    run(SCENE + R"sh(
run_sub all -t 'r/#' -n 4 --format '%r %t %p\n'
run_sub skip -t 'r/#' -n 2 --no-retained --format '%r %t %p\n'
run_sub only -t 'r/#' --retained-only --format '%r %t %p\n'
run_sub only_count -t 'r/#' -n 1 --retained-only --format '%r %t %p\n'
run_sub raw_only -t 'sandbox/#' --raw --retained-only --format '%r %t %p\n'
"$ZARVOCTL" sub --user alice -t r --no-retained --retained-only >conflict.out 2>conflict.err; echo $? >conflict.status
)sh");
    const std::string kept = "1 sandbox/alice/r/one kept-one\n1 sandbox/alice/r/two kept-two\n";
    const std::string live = "0 sandbox/alice/r/live live-one\n0 sandbox/alice/r/live live-two\n";
    EXPECT_EQ(file("all.out"), kept + live);
    EXPECT_EQ(file("skip.out"), live);
    // Ends at the first live message, which it does not print.
    EXPECT_EQ(file("only.out"), kept);
    EXPECT_EQ(file("only_count.out"), "1 sandbox/alice/r/one kept-one\n");
    EXPECT_EQ(file("raw_only.out"), "1 sandbox/alice/r/one kept-one\n1 sandbox/alice/r/two kept-two\n"
                                    "1 sandbox/bob/r/other kept-other\n");
    for (const char* name : {"all", "skip", "only", "only_count", "raw_only"}) {
        EXPECT_EQ(file(std::string(name) + ".status"), "0\n") << name << file(std::string(name) + ".err");
    }
    EXPECT_EQ(file("conflict.status"), "2\n");
    EXPECT_EQ(file("conflict.err").substr(0, file("conflict.err").find('\n')),
              "Error: unexpected argument for sub: --retained-only: only one of --no-retained, --retained-only may be "
              "given");
}

// With no live message at all, --retained-only ends once the broker has had its time to send them.
TEST_F(SubRetained, RetainedOnlyEndsAfterItsGraceWithoutALiveMessage) {
    run(PEER + R"sh(
mosquitto_pub $peer -t sandbox/alice/q/one -m kept -r -q 1
# The two side by side, by clients of their own.
{ timeout 10 "$ZARVOCTL" sub --user alice -t 'q/#' --retained-only >quiet.out 2>quiet.err; echo $? >quiet.status; } &
quiet=$!
timeout 10 "$ZARVOCTL" sub --user alice -t 'none/#' --retained-only --client-id none >none.out 2>none.err
echo $? >none.status
wait $quiet
)sh");
    EXPECT_EQ(file("quiet.out"), "kept\n");
    EXPECT_EQ(file("quiet.status"), "0\n");
    EXPECT_EQ(file("none.out"), "");
    EXPECT_EQ(file("none.status"), "0\n");
}

// Clearing removes every retained message it receives inside the namespace, and only those; the empty
// messages that clearing sends back are not printed.
TEST_F(SubRetained, RemoveRetainedClearsInsideTheNamespaceOnly) {
    run(SCENE + R"sh(
run_sub clear -t 'sandbox/#' --raw -n 3 --remove-retained --format '%r %t %p\n'
left_after_clearing 'sandbox/#' -F '%t %p' 
)sh");
    EXPECT_EQ(file("clear.status"), "0\n") << file("clear.err");
    // The first three messages: the retained ones, printed as they came; the live ones are past the count.
    EXPECT_EQ(file("clear.out"), "1 sandbox/alice/r/one kept-one\n1 sandbox/alice/r/two kept-two\n"
                                 "1 sandbox/bob/r/other kept-other\n");
    EXPECT_EQ(file("left.out"), "sandbox/bob/r/other kept-other\n");
    const std::string log = file("broker.log");
    for (const char* topic : {"sandbox/alice/r/one", "sandbox/alice/r/two"}) {
        EXPECT_NE(log.find(std::string("'") + topic + "', ... (0 bytes))"), std::string::npos) << topic;
    }
    EXPECT_EQ(log.find("'sandbox/bob/r/other', ... (0 bytes))"), std::string::npos);
}

}  // namespace

namespace {

// Publishes argv[2] retained QoS 0 messages to <argv[1]>/<i> over one connection as the peer, with a client
// id of its own for each prefix so that two can run at once, then waits
// until the broker has closed it after the DISCONNECT: by then it has stored every one.
const std::string RETAIN_MANY = R"py(
import socket, struct, sys
prefix, count = sys.argv[1], int(sys.argv[2])
def field(text):
    data = text.encode()
    return struct.pack("!H", len(data)) + data
def packet(kind, body):
    length, size = b"", len(body)
    while True:
        byte, size = size % 128, size // 128
        length += bytes([byte | (0x80 if size else 0)])
        if not size:
            break
    return bytes([kind]) + length + body
link = socket.create_connection(("127.0.0.1", 1883))
link.sendall(packet(0x10, field("MQTT") + b"\x04\xc2\x00\x3c" + field("retainer-" + prefix.rsplit("/", 1)[-1]) + field("peer") + field("peer-pass")))
assert link.recv(4) == b"\x20\x02\x00\x00"
batch = b""
for i in range(count):
    batch += packet(0x31, field(f"{prefix}/{i}") + f"kept-{i}".encode())
    if len(batch) > 65536:
        link.sendall(batch)
        batch = b""
link.sendall(batch + b"\xe0\x00")
while link.recv(65536):
    pass
)py";

}  // namespace

// --retained-only ends once retained messages stop arriving, while it can take them: a reader that starts
// late holds the subscriber in its write, which is no quiet time. All 30000 are printed; with
// --remove-retained every one is cleared, and a --wait too short for that says how far it got.
TEST_F(SubRetained, RetainedOnlyTakesEveryRetainedMessageFromALateReader) {
    write_file_bytes(dir_ / "retain.py", RETAIN_MANY);
    run(PEER + R"sh(
# The two topics are independent: stored and taken side by side, by clients of their own.
/usr/bin/python3 retain.py sandbox/alice/many 30000 &
retainer=$!
/usr/bin/python3 retain.py sandbox/alice/clear 20000 || exit 81
# Beside the other topic's storing, which takes longer than its short wait.
timeout 10 "$ZARVOCTL" sub --user alice -t 'clear/#' --remove-retained --wait 0.3 >/dev/null 2>short.err
echo $? >short.status
wait $retainer || exit 82
# The readers start once their subscriber is held in its write for longer than the grace.
since=$(wc -l <broker.log)
late_reader() {
  timeout 5 sh -c "until tail -n +$since broker.log | grep -q ' $1 1 '; do sleep 0.02; done"
  sleep 0.7
  cat
}
{ { timeout 25 "$ZARVOCTL" sub --user alice -t 'many/#' --retained-only --client-id dev-many; echo $? >many.status; } 2>many.err |
    late_reader dev-many >many.out; } &
many=$!
{ timeout 25 "$ZARVOCTL" sub --user alice -t 'clear/#' --retained-only --remove-retained --client-id dev-clear; echo $? >clear.status; } \
    2>clear.err | late_reader dev-clear >clear.out
wait $many
left_after_clearing 'sandbox/alice/clear/#' 
)sh");
    EXPECT_EQ(file("many.status"), "0\n") << file("many.err");
    const std::string many = file("many.out");
    EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 30000);
    EXPECT_NE(many.find("kept-29999\n"), std::string::npos);
    // Cut short by its wait: a true account of it, not a lost connection.
    const std::string short_err = file("short.err");
    if (file("short.status") == "1\n") {
        EXPECT_NE(short_err.find(" retained messages within 300 ms\n"), std::string::npos) << short_err;
        EXPECT_EQ(short_err.find("Error: cleared "), short_err.find('\n') + 1) << short_err;
    } else {
        EXPECT_EQ(file("short.status"), "0\n") << short_err;
    }
    std::cout << "--wait 0.3: status " << file("short.status") << short_err;
    EXPECT_EQ(file("clear.status"), "0\n") << file("clear.err");
    const std::string cleared = file("clear.out");
    EXPECT_GT(std::count(cleared.begin(), cleared.end(), '\n'), 0);
    EXPECT_EQ(file("left.out"), "");
}

// Only the echoes of its own clears are swallowed: an empty message someone else sends to a topic it
// cleared is printed.
TEST_F(SubRetained, AnEmptyMessageOfAnotherClientToAClearedTopicIsPrinted) {
    run(PEER + R"sh(
mosquitto_pub $peer -t sandbox/alice/e/one -m kept -r -q 1
timeout 10 "$ZARVOCTL" sub --user alice -t 'e/#' --remove-retained -n 2 --format '%r %t [%p]\n' >echo.out 2>echo.err &
sub=$!
n=0
until grep -q "Sending PUBLISH to dev-sub .*'sandbox/alice/e/one', \.\.\. (0 bytes)" broker.log; do
    n=$((n + 1)); [ "$n" -le 250 ] || exit 86; sleep 0.02
done
mosquitto_pub $peer -t sandbox/alice/e/one -n -q 1
wait $sub; echo $? >echo.status
)sh");
    EXPECT_EQ(file("echo.out"), "1 sandbox/alice/e/one [kept]\n0 sandbox/alice/e/one []\n");
    EXPECT_EQ(file("echo.status"), "0\n") << file("echo.err");
}

// pub and sub --debug against a real broker: one line per packet on standard error, standard output as
// without it, and the token in no byte of either. Needs root to make the namespace.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "app/packet_debug.h"
#include "broker_fixture.h"
#include "command_namespace.h"

using namespace zarvo;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines starting "debug: ", in order.
std::vector<std::string> debug_lines(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : lines_of(text)) {
        if (line.rfind("debug: ", 0) == 0) found.push_back(line);
    }
    return found;
}

// A broker's topic cannot forge a trace: a line feed and the text "\x0a" read apart, and no control
// character reaches the terminal.
TEST(PacketDebugLine, ShowsControlCharactersAndBackslashesEscaped) {
    const auto received = [](std::string_view topic) {
        zarvo::mqtt::PacketTrace trace;
        trace.direction = zarvo::mqtt::PacketTrace::Direction::Received;
        trace.type = zarvo::mqtt::PacketType::Publish;
        trace.remaining_length = 9;
        trace.topic = topic;
        trace.payload_size = 2;
        return packet_debug_line(trace);
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b", "a/b (3 B)"},
        {"a\n", "a\\x0a (2 B)"},
        {"a\\x0a", "a\\\\x0a (5 B)"},
        {"\x1b[2J\xC2\x9B" "1m\\", "\\x1b[2J\\x9b1m\\\\ (9 B)"},
    };
    for (const auto& [topic, shown] : cases) {
        EXPECT_EQ(received(topic),
                  "debug: received PUBLISH len=9 qos=0 dup=0 retain=0 topic=" + shown + " payload 2 B\n");
    }
    zarvo::mqtt::PacketTrace connect;
    connect.type = zarvo::mqtt::PacketType::Connect;
    connect.client_id = "id\\\n";
    connect.username = "u\\";
    EXPECT_EQ(packet_debug_line(connect),
              "debug: sent CONNECT len=0 client_id=id\\\\\\x0a user=u\\\\ keepalive=0 clean=0\n");
}

// A token that reads as the user's own topic or as a number must stay out of the trace as well.
class MqttDebug : public CommandNamespaceTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        CommandNamespaceTest::SetUp();
        if (IsSkipped()) return;
        write_broker_config(dir_.path(), 1883);
        const std::string passwords = dir_ / "passwords";
        write_file_bytes(passwords, SANDBOX_USER.name + ":" + token() + "\n" + PEER_USER.name + ":" +
                                        PEER_USER.password + "\n");
        ASSERT_EQ(run_process({"/usr/bin/mosquitto_passwd", "-U", passwords}).status, 0);
        write_sandbox_profile(dir_ / "profiles", "alice", "dev", token());
    }
    const std::string& token() const { return GetParam(); }
};

const std::string LOOKUP = "debug: lookup host=" + std::string(ZARVO_SANDBOX_HOST) + " port=1883 addresses=127.0.0.1";
const std::string CONNECTED = "debug: connect address=127.0.0.1 port=1883: connected";
const std::string ACCEPTED = "debug: connection accepted session_present=0";

TEST_P(MqttDebug, TracesWholeQos1AndQos2ExchangesWithoutTheToken) {
    run(R"sh(
for q in 1 2; do
    timeout 10 "$ZARVOCTL" sub --user alice -t d$q --qos $q -n 1 --debug >sub$q.out 2>sub$q.err &
    sub=$!
    wait_log "dev-sub $q sandbox/alice/d$q"
    "$ZARVOCTL" pub --user alice -t d$q -m "m$q!" --qos $q --debug >pub$q.out 2>pub$q.err
    echo $? >pub$q.status
    wait $sub
    echo $? >sub$q.status
    "$ZARVOCTL" pub --user alice -t d$q -m "m$q!" --qos $q >plain$q.out 2>plain$q.err
done
)sh");
    const std::string connect_pub = "debug: sent CONNECT len=" + std::to_string(10 + 2 + 7 + 2 + 5 + 2 + token().size()) +
                                    " client_id=dev-pub user=alice password=[redacted] keepalive=30 clean=1";
    const std::string connect_sub = "debug: sent CONNECT len=" + std::to_string(10 + 2 + 7 + 2 + 5 + 2 + token().size()) +
                                    " client_id=dev-sub user=alice password=[redacted] keepalive=30 clean=1";
    const std::vector<std::string> pub1{
        LOOKUP,
        CONNECTED,
        connect_pub,
        "debug: received CONNACK len=2 rc=0",
        ACCEPTED,
        "debug: sent PUBLISH len=23 id=1 qos=1 dup=0 retain=0 topic=sandbox/alice/d1 (16 B) payload 3 B",
        "debug: received PUBACK len=2 id=1",
        "debug: sent DISCONNECT len=0",
    };
    const std::vector<std::string> pub2{
        LOOKUP,
        CONNECTED,
        connect_pub,
        "debug: received CONNACK len=2 rc=0",
        ACCEPTED,
        "debug: sent PUBLISH len=23 id=1 qos=2 dup=0 retain=0 topic=sandbox/alice/d2 (16 B) payload 3 B",
        "debug: received PUBREC len=2 id=1",
        "debug: sent PUBREL len=2 id=1",
        "debug: received PUBCOMP len=2 id=1",
        "debug: sent DISCONNECT len=0",
    };
    const std::vector<std::string> sub1{
        LOOKUP,
        CONNECTED,
        connect_sub,
        "debug: received CONNACK len=2 rc=0",
        ACCEPTED,
        "debug: sent SUBSCRIBE len=21 id=1 filter=sandbox/alice/d1 (16 B) qos=1",
        "debug: received SUBACK len=3 id=1 rc=1",
        "debug: received PUBLISH len=23 id=1 qos=1 dup=0 retain=0 topic=sandbox/alice/d1 (16 B) payload 3 B",
        "debug: sent PUBACK len=2 id=1",
        "debug: sent DISCONNECT len=0",
    };
    const std::vector<std::string> sub2{
        LOOKUP,
        CONNECTED,
        connect_sub,
        "debug: received CONNACK len=2 rc=0",
        ACCEPTED,
        "debug: sent SUBSCRIBE len=21 id=1 filter=sandbox/alice/d2 (16 B) qos=2",
        "debug: received SUBACK len=3 id=1 rc=2",
        "debug: received PUBLISH len=23 id=1 qos=2 dup=0 retain=0 topic=sandbox/alice/d2 (16 B) payload 3 B",
        "debug: sent PUBREC len=2 id=1",
        "debug: received PUBREL len=2 id=1",
        "debug: sent PUBCOMP len=2 id=1",
        "debug: sent DISCONNECT len=0",
    };
    EXPECT_EQ(debug_lines(file("pub1.err")), pub1);
    EXPECT_EQ(debug_lines(file("pub2.err")), pub2);
    EXPECT_EQ(debug_lines(file("sub1.err")), sub1);
    EXPECT_EQ(debug_lines(file("sub2.err")), sub2);
    for (const char* q : {"1", "2"}) {
        SCOPED_TRACE(q);
        const std::string n = q;
        // Nothing but the trace is added, and standard output is what it is without --debug.
        EXPECT_EQ(file("pub" + n + ".out"), file("plain" + n + ".out"));
        EXPECT_EQ(file("plain" + n + ".err"), "");
        EXPECT_EQ(lines_of(file("pub" + n + ".err")).size(), debug_lines(file("pub" + n + ".err")).size());
        EXPECT_EQ(file("sub" + n + ".out"), "m" + n + "!\n");
        EXPECT_EQ(file("sub" + n + ".err").rfind("Subscribing to sandbox/alice/d" + n + " \u2014 Ctrl+C to stop\n", 0), 0u);
        EXPECT_EQ(file("pub" + n + ".status"), "0\n");
        EXPECT_EQ(file("sub" + n + ".status"), "0\n");
        for (const std::string name : {"pub", "sub"}) {
            EXPECT_EQ(file(name + n + ".err").find(token()), std::string::npos) << name;
            EXPECT_EQ(file(name + n + ".out").find(token()), std::string::npos) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, MqttDebug,
                         ::testing::Values(std::string("tok-3f9a1c"), std::string("sandbox/alice/d1-secret"),
                                           std::string("4815162342")));

}  // namespace

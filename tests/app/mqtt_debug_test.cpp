// pub and sub --debug against a real broker: one line per packet on standard error, standard output as
// without it, and the token in no byte of either. Needs root to make the namespace.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "app/connection_debug.h"
#include "app/packet_debug.h"
#include "broker_fixture.h"
#include "command_namespace.h"
#include "sandbox/exchange_error.h"
#include "tls_fixture.h"

using namespace zarvo;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    // Empty text gives an empty list. A final line feed adds no empty last entry, while blank
    // lines in between are kept, so two outputs can be compared line by line.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines starting "debug: ", in order.
std::vector<std::string> debug_lines(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : lines_of(text)) {
        // Searching backwards from position 0 can match only at the start of the line, so the
        // prefix further along a line does not count.
        if (line.rfind("debug: ", 0) == 0) found.push_back(line);
    }
    return found;
}

// A broker's topic cannot forge a trace: a line feed and the text "\x0a" read apart, and no control
// character reaches the terminal.
TEST(PacketDebugLine, ShowsControlCharactersAndBackslashesEscaped) {
    // Fields not set here keep their defaults, which is why the expected lines below show qos=0
    // dup=0 retain=0 and no id. The length 9 is an arbitrary value that only has to come out
    // unchanged.
    const auto received = [](std::string_view topic) {
        zarvo::mqtt::PacketTrace trace;
        trace.direction = zarvo::mqtt::PacketTrace::Direction::Received;
        trace.type = zarvo::mqtt::PacketType::Publish;
        trace.remaining_length = 9;
        trace.topic = topic;
        trace.payload_size = 2;
        return packet_debug_line(trace);
    };
    // The size in brackets counts the raw topic bytes, not the escaped text: "a\n" is 2 B though
    // seven characters are shown. A backslash is doubled, so a real line feed shows as \x0a and
    // the typed text as \\x0a. In the last case C2 9B is the UTF-8 form of the control character
    // U+009B, shown by its code point as \x9b. The literal is split after \x9B because the
    // following "1" would otherwise be read as another hex digit of the escape.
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

// What a broker or a server sends (a certificate's names, the upgrade's status text and subprotocol) cannot
// forge a line or reach the terminal as a control sequence; our own fields are shown as they are.
TEST(ConnectionStepLines, ShowWhatThePeerSentEscaped) {
    namespace mqtt = zarvo::mqtt;
    // Takes any of the step types and wraps it in a ConnectionStep, so each case below names just
    // the step and its fields.
    const auto lines = [](auto what) { return connection_step_lines(mqtt::ConnectionStep{std::move(what)}); };
    // One step may give several lines: a peer certificate yields four. An empty address list reads
    // "none", and a missing subprotocol drops that field instead of showing it empty. For a failed
    // connect attempt, error number 111 is shown with the system's text, while the timed-out flag
    // gives "timed out" and no number. The reconnect line keeps the wait in exact milliseconds.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {lines(mqtt::LookedUp{"broker.test", 8883, {"::1", "127.0.0.1"}}),
         "debug: lookup host=broker.test port=8883 addresses=::1,127.0.0.1\n"},
        {lines(mqtt::LookedUp{"nowhere.test", 1883, {}}), "debug: lookup host=nowhere.test port=1883 addresses=none\n"},
        {lines(mqtt::ConnectTried{"::1", 1883, false, false, 111}),
         "debug: connect address=::1 port=1883: Connection refused (os error 111)\n"},
        {lines(mqtt::ConnectTried{"10.0.0.1", 1883, false, true, 0}),
         "debug: connect address=10.0.0.1 port=1883: timed out\n"},
        {lines(mqtt::PeerCertificate{"CN=a\x1b[2J\nb\xC2\x9B", "CN=ca\r", "Jan  4 00:00:00 2027 GMT",
                                     "Jan  6 00:00:00 2027 GMT", "broker.test"}),
         "debug: TLS certificate subject: CN=a\\x1b[2J\\x0ab\\x9b\n"
         "debug: TLS certificate issuer: CN=ca\\x0d\n"
         "debug: TLS certificate valid: Jan  4 00:00:00 2027 GMT to Jan  6 00:00:00 2027 GMT\n"
         "debug: TLS certificate checked against: broker.test\n"},
        {lines(mqtt::TlsEstablished{"TLSv1.3", "TLS_AES_128_GCM_SHA256", true}),
         "debug: TLS established version=TLSv1.3 cipher=TLS_AES_128_GCM_SHA256 resumed=1\n"},
        {lines(mqtt::UpgradeSent{"/mqtt", "[::1]:8083"}),
         "debug: WebSocket upgrade sent: GET /mqtt HTTP/1.1, Host: [::1]:8083\n"},
        {lines(mqtt::UpgradeAnswered{403, "No\r\ndebug: x\\x0a\x1b[m", std::string_view("mq\ntt")}),
         "debug: WebSocket upgrade answered status=403 subprotocol=mq\\x0att: No\\x0d\\x0adebug: x\\\\x0a\\x1b[m\n"},
        {lines(mqtt::UpgradeAnswered{101, "Switching Protocols", std::nullopt}),
         "debug: WebSocket upgrade answered status=101: Switching Protocols\n"},
        {lines(mqtt::ConnectionAccepted{true}), "debug: connection accepted session_present=1\n"},
        {reconnect_debug_line({ExchangeError::from(mqtt::IoFailed{111, mqtt::LinkPhase::BeforeConnAck}), false,
                               std::chrono::milliseconds(1234)}),
         "debug: reconnect wait=1234ms was_connected=0: MQTT connection error: I/O: Connection refused (os error "
         "111)\n"},
    };
    for (const auto& [shown, expected] : cases) EXPECT_EQ(shown, expected);
}

// A token that reads as the user's own topic or as a number must stay out of the trace as well.
class MqttDebug : public CommandNamespaceTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        CommandNamespaceTest::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // set-up below would go on in a fixture that was not made ready.
        if (IsSkipped()) return;
        write_broker_config(dir_.path(), 1883);
        const std::string passwords = dir_ / "passwords";
        // The token has to be the same in the broker's password file and in the profile written
        // below, or the login would fail. The file holds one name:password pair a line in plain
        // text, which mosquitto_passwd -U then replaces with hashes in place.
        write_file_bytes(passwords, SANDBOX_USER.name + ":" + token() + "\n" + PEER_USER.name + ":" +
                                        PEER_USER.password + "\n");
        ASSERT_EQ(run_process({"/usr/bin/mosquitto_passwd", "-U", passwords}).status, 0);
        write_sandbox_profile(dir_ / "profiles", "alice", "dev", token());
    }
    const std::string& token() const { return GetParam(); }
};

// Here the host has a single address, so one connect line follows the lookup. The test that opens
// connections in several ways writes its own hosts file and does not use this line.
const std::string LOOKUP = "debug: lookup host=" + std::string(ZARVO_SANDBOX_HOST) + " port=1883 addresses=127.0.0.1";
const std::string CONNECTED = "debug: connect address=127.0.0.1 port=1883: connected";
// The commands connect with clean=1, so the broker keeps no earlier session to resume and must
// answer session_present=0.
const std::string ACCEPTED = "debug: connection accepted session_present=0";

TEST_P(MqttDebug, TracesWholeQos1AndQos2ExchangesWithoutTheToken) {
    // The subscriber runs in the background and ends after one message. The publisher must wait
    // until the broker has logged the subscription: a message sent earlier would reach nobody, and
    // the subscriber would sit until its timeout ends it with a status other than 0. The last
    // publish of each round repeats the first without --debug, once the subscriber has gone, to
    // give the output to compare with.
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
    // The remaining length is 10 bytes of fixed fields (protocol name, level, flags, keep-alive),
    // then client id, user and password, each behind a 2-byte length. For the 10-character token
    // that is 10 + 9 + 7 + 12 = 38. The token's size therefore counts in the number while its text
    // is replaced by [redacted].
    const std::string connect_pub = "debug: sent CONNECT len=" + std::to_string(10 + 2 + 7 + 2 + 5 + 2 + token().size()) +
                                    " client_id=dev-pub user=alice password=[redacted] keepalive=30 clean=1";
    // The sum is the same as for the publisher because "dev-sub" also has 7 characters.
    const std::string connect_sub = "debug: sent CONNECT len=" + std::to_string(10 + 2 + 7 + 2 + 5 + 2 + token().size()) +
                                    " client_id=dev-sub user=alice password=[redacted] keepalive=30 clean=1";
    // PUBLISH len=23 is the 2-byte topic length, 16 bytes of topic, the 2-byte packet id and 3
    // bytes of payload ("m1!"). At QoS 1 a single PUBACK with the same id closes the exchange
    // before the DISCONNECT.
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
    // QoS 2 takes four packets under one id: PUBLISH, PUBREC, PUBREL, PUBCOMP. The DISCONNECT may
    // come only after the PUBCOMP.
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
    // SUBSCRIBE len=21 is the packet id (2), the filter with its length (2 + 16) and the requested
    // QoS (1). The rc in the SUBACK is the QoS granted. The id=1 of the received PUBLISH is chosen
    // by the broker and has nothing to do with the id=1 of the SUBSCRIBE.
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
    // Although -n 1 is satisfied by the first message, the subscriber still finishes the QoS 2
    // exchange up to its PUBCOMP before it disconnects.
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
    // Whole lists are compared, so a missing, extra or reordered packet fails. No ping appears in
    // them, since the keep-alive of 30 s is longer than the 10 s a subscriber is allowed to run.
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
        // Equal counts mean that the publisher's standard error holds trace lines and nothing
        // else.
        EXPECT_EQ(lines_of(file("pub" + n + ".err")).size(), debug_lines(file("pub" + n + ".err")).size());
        EXPECT_EQ(file("sub" + n + ".out"), "m" + n + "!\n");
        // The subscriber has a notice of its own on standard error, so only the start is checked
        // here: the notice must come before the first trace line.
        EXPECT_EQ(file("sub" + n + ".err").rfind("Subscribing to sandbox/alice/d" + n + " \u2014 Ctrl+C to stop\n", 0), 0u);
        EXPECT_EQ(file("pub" + n + ".status"), "0\n");
        EXPECT_EQ(file("sub" + n + ".status"), "0\n");
        for (const std::string name : {"pub", "sub"}) {
            // The whole output is searched, not just the trace lines, so the token may not turn up
            // in a notice or an error either.
            EXPECT_EQ(file(name + n + ".err").find(token()), std::string::npos) << name;
            EXPECT_EQ(file(name + n + ".out").find(token()), std::string::npos) << name;
        }
    }
}

// The second token begins with the topic sandbox/alice/d1, which the trace does print; only the
// full token is searched for, so the topic alone is no match. The third is all digits and could
// pass for a number field.
INSTANTIATE_TEST_SUITE_P(Tokens, MqttDebug,
                         ::testing::Values(std::string("tok-3f9a1c"), std::string("sandbox/alice/d1-secret"),
                                           std::string("4815162342")));

// The lines after "debug: lookup" up to the first that is not a connect attempt: each address of the lookup
// in its order, refused (nothing listens on ::1), until 127.0.0.1, where the listener is, connects or not.
std::vector<std::string> expected_opening(const std::string& lookup_line, std::uint16_t port, bool listening) {
    std::vector<std::string> expected{lookup_line};
    const std::string list = lookup_line.substr(lookup_line.find("addresses=") + 10);
    std::istringstream addresses(list);
    for (std::string address; std::getline(addresses, address, ',');) {
        const std::string head = "debug: connect address=" + address + " port=" + std::to_string(port) + ": ";
        if (address == "127.0.0.1" && listening) {
            expected.push_back(head + "connected");
            break;
        }
        expected.push_back(head + "Connection refused (os error 111)");
    }
    return expected;
}

// The counterpart of debug_lines: what is left of a --debug run once the trace is taken out, in
// order, ready to compare with the same command run without it.
std::vector<std::string> other_lines(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : lines_of(text)) {
        if (line.rfind("debug: ", 0) != 0) found.push_back(line);
    }
    return found;
}

// Every step from the name to the CONNACK, against real listeners: a WebSocket upgrade, plain and over TLS
// (the broker's certificate, the version and cipher), a certificate from an authority not trusted, and a
// port where nothing listens. The other lines are those of the same command without --debug; the token is
// in none.
TEST_P(MqttDebug, ShowsEachStepOfOpeningAConnectionWithoutTheToken) {
    const std::string host = ZARVO_SANDBOX_HOST;
    // Two addresses for the name: ::1, where nothing listens, and 127.0.0.1.
    write_file_bytes(dir_ / "hosts", "127.0.0.1 localhost\n::1 " + host + "\n127.0.0.1 " + host + "\n");
    // The flag chooses the signing authority. The first certificate is signed by the one in
    // ca.pem; the second comes from another, and the expectations below show it as
    // CN=<host>.stranger issued by other-ca.
    const ServerCertificate trusted = server_certificate(host, true);
    const ServerCertificate stranger = server_certificate(host, false);
    // The script names the authority file by the relative path ca.pem, so a copy is put in the
    // test's directory.
    write_file_bytes(dir_ / "ca.pem", read_file_bytes(tls_certificates().ca));
    const std::string config = dir_ / "mosquitto.conf";
    // This adds a TLS listener to the configuration SetUp wrote, keeping the plain one on 1883. It
    // has to be done before run(), whose script already finds a broker in $broker.
    write_file_bytes(config, read_file_bytes(config) + "listener 8883 127.0.0.1\ncertfile " + stranger.cert +
                                 "\nkeyfile " + stranger.key + "\n");
    const std::string relay = std::string("/usr/bin/python3 ") + ZARVO_SOURCE_DIR + "/tests/fixtures/ws_relay.py";
    // Two relays carry WebSocket connections to the broker's port 1883, plain on 8083 and over TLS
    // on 8084; the loop waits until both say they listen. The commands ending in -plain are the
    // references without --debug. The broker is killed and waited for before "refused", so that
    // its port is closed by then. The final exit 0 is needed because the last publish is meant to
    // fail.
    run(relay + " 8083 1883 >ws-relay.out 2>&1 &\n" + relay + " 8084 1883 " + trusted.cert + " " + trusted.key +
        " >wss-relay.out 2>&1 &\n" + R"sh(
timeout 10 sh -c 'until grep -q listening ws-relay.out && grep -q listening wss-relay.out; do sleep 0.05; done'
pub() { name=$1; shift; timeout 10 "$ZARVOCTL" pub --user alice -t s -m m "$@" >$name.out 2>$name.err; }
pub ws --ws --debug
pub wss --ws --cafile ca.pem --debug
pub ca --cafile ca.pem --debug
pub ca-plain --cafile ca.pem
kill $broker
wait $broker
pub refused --debug
pub refused-plain
exit 0
)sh");
    const std::string lookup = "debug: lookup host=" + host + " port=";
    // Checks the lines from the lookup to the last connect attempt and returns those after them,
    // so each caller looks only at what follows the TCP connection. It uses EXPECT and an early
    // return because the ASSERT macros cannot be used in a function that returns a value.
    const auto opening_of = [&](const std::string& name, std::uint16_t port, bool listening) {
        const auto lines = debug_lines(file(name + ".err"));
        EXPECT_FALSE(lines.empty()) << file(name + ".err");
        if (lines.empty()) return std::vector<std::string>{};
        EXPECT_EQ(lines[0].rfind(lookup + std::to_string(port) + " addresses=", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0];
        // A comma means at least two addresses, so the refused attempt on ::1 can be part of what
        // is checked.
        EXPECT_NE(lines[0].find(','), std::string::npos) << lines[0];
        const auto expected = expected_opening(lines[0], port, listening);
        // Limited to the lines there are, so a trace that is too short fails the comparison
        // instead of running past the end.
        const auto opened = lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), expected.size()));
        EXPECT_EQ(std::vector<std::string>(lines.begin(), opened), expected);
        return std::vector<std::string>(opened, lines.end());
    };
    // The broker's certificate: its names, its validity as the TLS library prints it, the name checked.
    const auto expect_certificate = [&](const std::vector<std::string>& lines, const std::string& subject,
                                        const std::string& issuer) {
        // A failure here leaves only this lambda, not the test, so a caller that reads further
        // lines has to check the size again.
        ASSERT_GE(lines.size(), 4u);
        // The day is padded with a space, as in "Jan  4", hence a space or digit before the last
        // digit.
        const std::string time = R"(\w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} GMT)";
        EXPECT_EQ(lines[0], "debug: TLS certificate subject: CN=" + subject);
        EXPECT_EQ(lines[1], "debug: TLS certificate issuer: CN=" + issuer);
        EXPECT_TRUE(std::regex_match(lines[2], std::regex("debug: TLS certificate valid: " + time + " to " + time)))
            << lines[2];
        EXPECT_EQ(lines[3], "debug: TLS certificate checked against: " + host);
    };
    // From the upgrade to the CONNACK accepted.
    const auto upgraded = [&](std::uint16_t port) {
        return std::vector<std::string>{
            "debug: WebSocket upgrade sent: GET /mqtt HTTP/1.1, Host: " + host + ":" + std::to_string(port),
            "debug: WebSocket upgrade answered status=101 subprotocol=mqtt: Switching Protocols",
            "debug: sent CONNECT len=" + std::to_string(10 + 2 + 7 + 2 + 5 + 2 + token().size()) +
                " client_id=dev-pub user=alice password=[redacted] keepalive=30 clean=1",
            "debug: received CONNACK len=2 rc=0",
            ACCEPTED};
    };
    // Both ends are limited to the list's size, so a short trace gives a short slice and a
    // readable mismatch.
    const auto slice = [](const std::vector<std::string>& lines, std::size_t from, std::size_t count) {
        from = std::min(from, lines.size());
        return std::vector<std::string>(lines.begin() + from, lines.begin() + std::min(lines.size(), from + count));
    };
    {
        SCOPED_TRACE("ws");
        EXPECT_EQ(slice(opening_of("ws", 8083, true), 0, 5), upgraded(8083));
        EXPECT_EQ(file("ws.out").rfind("published=true\n", 0), 0u);
    }
    {
        SCOPED_TRACE("wss");
        // The remaining lines are four for the certificate (0 to 3), one for the TLS session (4)
        // and five from the upgrade to the accepted connection (5 to 9).
        const auto rest = opening_of("wss", 8084, true);
        expect_certificate(rest, host, "ca");
        ASSERT_GE(rest.size(), 5u);
        // The version and cipher depend on what both TLS libraries agree on, so only their form is
        // fixed. Each command is a new process with no earlier session, hence resumed=0.
        const std::regex established(R"(debug: TLS established version=TLSv1\.[23] cipher=[A-Z0-9_-]+ resumed=0)");
        EXPECT_TRUE(std::regex_match(rest[4], established)) << rest[4];
        EXPECT_EQ(slice(rest, 5, 5), upgraded(8084));
        EXPECT_EQ(file("wss.out").rfind("published=true\n", 0), 0u);
    }
    {
        SCOPED_TRACE("untrusted authority");
        const auto rest = opening_of("ca", 8883, true);
        // Exactly the four certificate lines: the trace names the certificate that was turned
        // down, and no TLS session, CONNECT or other packet follows it.
        EXPECT_EQ(rest.size(), 4u);
        expect_certificate(rest, host + ".stranger", "other-ca");
        EXPECT_EQ(other_lines(file("ca.err")), lines_of(file("ca-plain.err")));
        EXPECT_EQ(file("ca-plain.err").rfind("Error: MQTT connection error: TLS: ", 0), 0u) << file("ca-plain.err");
    }
    {
        SCOPED_TRACE("refused");
        // Every address is refused, so the opening accounts for the whole trace and nothing is
        // left over.
        EXPECT_EQ(opening_of("refused", 1883, false).size(), 0u);
        EXPECT_EQ(other_lines(file("refused.err")), lines_of(file("refused-plain.err")));
        // Two addresses were tried, yet the user gets a single error; the separate attempts show
        // only in the trace.
        EXPECT_EQ(file("refused-plain.err"), "Error: MQTT connection error: I/O: Connection refused (os error 111)\n");
    }
    for (const std::string name : {"ws", "wss", "ca", "refused"}) {
        EXPECT_EQ(file(name + ".err").find(token()), std::string::npos) << name;
        EXPECT_EQ(file(name + ".out").find(token()), std::string::npos) << name;
    }
}

// For one token: a reconnection opens its connection as the tests above do for every token, and what it adds,
// causes and waits, carries none.
class MqttDebugReconnection : public MqttDebug {};

// A broker gone under a subscriber that reconnects: each cause and wait, as the notice says them.
TEST_P(MqttDebugReconnection, EachCauseAndWaitAsTheNoticeSaysThemWithoutTheToken) {
    // The broker is killed only after it has logged the subscription, so the first loss is that of
    // an accepted connection. It stays down, which makes the next attempt fail as refused, and the
    // script waits for two reconnect lines before it stops the subscriber. As the subscriber is
    // ended by a signal, its status is dropped with exit 0.
    run(R"sh(
timeout 20 "$ZARVOCTL" sub --user alice -t r --qos 1 --reconnect --debug >again.out 2>again.err &
sub=$!
wait_log "dev-sub 1 sandbox/alice/r"
kill $broker
wait $broker
timeout 10 sh -c 'until [ "$(grep -c "^debug: reconnect " again.err)" -ge 2 ]; do sleep 0.05; done'
kill $sub
wait $sub
exit 0
)sh");
    // Each reconnection: the notice's line, then the trace's with the same wait to the millisecond and
    // the same cause; the first after an accepted connection, the second after one refused.
    const std::regex notice(R"(Reconnecting in (\d+)\.(\d) s: (.*))");
    const std::regex trace(R"(debug: reconnect wait=(\d+)ms was_connected=([01]): (.*))");
    const auto lines = lines_of(file("again.err"));
    std::vector<std::string> kinds;
    // Stops one short of the end because each notice is checked together with the line after it.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch told, traced;
        if (!std::regex_match(lines[i], told, notice)) continue;
        ASSERT_TRUE(std::regex_match(lines[i + 1], traced, trace)) << lines[i + 1];
        const long ms = std::stol(traced[1]);
        // The notice gives tenths of a second and the trace milliseconds, so the trace's wait is
        // rounded to tenths first: 1234 ms gives (1234 + 50) / 100 = 12, and a notice of "1.2 s"
        // gives 1 * 10 + 2 = 12.
        EXPECT_EQ((ms + 50) / 100, std::stol(told[1]) * 10 + std::stol(told[2])) << lines[i] << "\n" << lines[i + 1];
        EXPECT_EQ(told[3], traced[3]);
        kinds.push_back(std::string(traced[2]) + " " + std::string(traced[3]));
    }
    // Must stop the test when fewer than two pairs were found, since both entries are read below.
    ASSERT_GE(kinds.size(), 2u) << file("again.err");
    // Only the was_connected flag is checked for the first loss; its cause has already been
    // matched against the notice. The second must be a refusal on a connection that was not
    // accepted.
    EXPECT_EQ(kinds[0].substr(0, 2), "1 ");
    EXPECT_EQ(kinds[1], "0 MQTT connection error: I/O: Connection refused (os error 111)");
    EXPECT_EQ(file("again.err").find(token()), std::string::npos);
    EXPECT_EQ(file("again.out").find(token()), std::string::npos);
}

// A single token is enough here, and the one chosen contains a topic of the user, the kind of text
// most easily mistaken for harmless output.
INSTANTIATE_TEST_SUITE_P(Token, MqttDebugReconnection, ::testing::Values(std::string("sandbox/alice/d1-secret")));

}  // namespace

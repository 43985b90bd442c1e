// zarvoctl pub and sub over TLS as a user runs them: against port 8883 of the built-in host, which a
// private network namespace points at a mosquitto on loopback whose certificates are made at test time.
// Needs root to make the namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <unistd.h>

#include "broker_fixture.h"
#include "command_namespace.h"
#include "tls_fixture.h"


namespace {

const std::string HOST = ZARVO_SANDBOX_HOST;
const std::string CONNECTION_ERROR = "Error: MQTT connection error: ";
const std::string SUB_BANNER = "Subscribing to sandbox/alice/x \u2014 Ctrl+C to stop\n";

struct HostCertificates {
    ServerCertificate trusted;    // the built-in host, signed by the test authority
    ServerCertificate stranger;   // the built-in host, signed by an unrelated authority
    ServerCertificate elsewhere;  // another host name, signed by the test authority
};

const HostCertificates& host_certificates() {
    static const HostCertificates made{server_certificate(HOST, true),
                                       server_certificate(HOST, false),
                                       {tls_certificates().elsewhere_cert, tls_certificates().elsewhere_key}};
    return made;
}

// The peer tools over TLS, logged in as PEER_USER, with the test authority in $DIR/ca.pem.
std::string tls_peer() {
    return "-h " + HOST + " -p 8883 --cafile ca.pem -u " + PEER_USER.name + " -P " + PEER_USER.password;
}

// Runs one command with its output in <name>.out and .err, its status in .status and its wall time in
// milliseconds in .ms.
std::string timed(const std::string& name, const std::string& command) {
    return "start=$(date +%s%N)\ntimeout 20 " + command + " >" + name + ".out 2>" + name + ".err\necho $? >" + name +
           ".status\necho $((($(date +%s%N) - start) / 1000000)) >" + name + ".ms\n";
}

class MqttTlsCommand : public CommandNamespaceTest {
protected:
    void SetUp() override {
        CommandNamespaceTest::SetUp();
        if (IsSkipped()) return;
        write_file_bytes(dir_ / "ca.pem", read_file_bytes(tls_certificates().ca));
    }

    // The namespace's broker: one listener on `port`, speaking TLS with `certificate` when there is one.
    void broker(std::uint16_t port, const std::optional<ServerCertificate>& certificate) {
        std::filesystem::remove(dir_ / "broker.log");  // mosquitto appends; each run starts a new one
        const std::string config = write_broker_config(dir_.path(), port);
        if (certificate) {
            // Listener settings apply to the listener above them, the only one.
            write_file_bytes(config, read_file_bytes(config) + "certfile " + certificate->cert + "\nkeyfile " +
                                         certificate->key + "\n");
        }
    }

    // The command failed with `error` (after sub's banner), printed nothing else and took less than the
    // 5-second deadline and some slack.
    void expect_failure(const std::string& name, const std::string& error) const {
        SCOPED_TRACE(name);
        const std::string banner = name == "sub" ? SUB_BANNER : "";
        EXPECT_EQ(file(name + ".err"), banner + CONNECTION_ERROR + error + "\n");
        EXPECT_EQ(file(name + ".out"), "");
        EXPECT_EQ(file(name + ".status"), "1\n");
        EXPECT_LT(std::stoi(file(name + ".ms")), 8000);
    }

    // The broker never took a CONNECT: neither the user name nor the token reached it.
    void expect_no_session() const {
        const std::string log = file("broker.log");
        EXPECT_EQ(log.find("u'alice'"), std::string::npos) << log;
        EXPECT_EQ(log.find("Received CONNECT"), std::string::npos) << log;
        EXPECT_EQ(log.find(SANDBOX_USER.password), std::string::npos) << log;
    }
};

TEST_F(MqttTlsCommand, PubDeliversQos1AndSubPrintsTwoPayloadsOverTls) {
    broker(8883, host_certificates().trusted);
    run("peer=\"" + tls_peer() + "\"\n" + R"sh(
mosquitto_sub $peer -i watcher -q 1 -t sandbox/alice/x -C 1 -F '%q %t %p' >peer.out 2>&1 &
watcher=$!
wait_log 'watcher 1 sandbox/alice/x'
"$ZARVOCTL" pub --user alice -t x -m 21.5 --tls --cafile ca.pem >pub.out 2>pub.err
echo $? >pub.status
timeout 10 sh -c "while kill -0 $watcher 2>/dev/null; do sleep 0.02; done"
timeout 10 "$ZARVOCTL" sub --user alice -t x -n 2 --cafile ca.pem >sub.out 2>sub.err &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/x'
mosquitto_pub $peer -q 1 -t sandbox/alice/x -m first
mosquitto_pub $peer -q 1 -t sandbox/alice/x -m second
wait $sub
echo $? >sub.status
)sh");
    EXPECT_EQ(file("pub.out"),
              "published=true\ntopic.mapped=sandbox/alice/x\nmessage=21.5\nbroker=" + HOST + ":8883\n");
    EXPECT_EQ(file("pub.err"), "");
    EXPECT_EQ(file("pub.status"), "0\n");
    EXPECT_EQ(file("peer.out"), "1 sandbox/alice/x 21.5\n");
    EXPECT_EQ(file("sub.out"), "first\nsecond\n");
    EXPECT_EQ(file("sub.err"), SUB_BANNER);
    EXPECT_EQ(file("sub.status"), "0\n");
    const std::string log = file("broker.log");
    EXPECT_NE(log.find("on port 8883"), std::string::npos) << log;
    EXPECT_NE(log.find("as dev-pub (p2, c1, k30, u'alice')"), std::string::npos) << log;
    EXPECT_NE(log.find("Received PUBLISH from dev-pub (d0, q1, r0, m1, 'sandbox/alice/x', ... (4 bytes))"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("as dev-sub (p2, c1, k30, u'alice')"), std::string::npos) << log;
    for (const char* name : {"broker.log", "broker.out", "pub.out", "pub.err", "sub.out", "sub.err", "peer.out"}) {
        EXPECT_EQ(file(name).find(SANDBOX_USER.password), std::string::npos) << name;
    }
}

// A message longer than one receive hands over arrives in pieces decrypted one after the other: the last
// of them comes while the broker sends nothing more, and must be printed without waiting for more input.
TEST_F(MqttTlsCommand, SubPrintsAMessageLongerThanOneReceiveWithoutWaitingForMore) {
    broker(8883, host_certificates().trusted);
    run("peer=\"" + tls_peer() + "\"\n" + R"sh(
head -c 10000 /dev/zero | tr '\0' 'p' >payload
timeout 20 "$ZARVOCTL" sub --user alice -t x -n 1 --cafile ca.pem >sub.out 2>sub.err &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/x'
mosquitto_pub $peer -q 1 -t sandbox/alice/x -f payload
wait $sub
echo $? >sub.status
)sh");
    EXPECT_EQ(file("sub.status"), "0\n");
    EXPECT_EQ(file("sub.out"), std::string(10000, 'p') + "\n");
    EXPECT_EQ(file("sub.err"), SUB_BANNER);
}

// Without --cafile the system's trust store decides; the library's own override points it at the test
// authority, and without that the test authority is unknown.
TEST_F(MqttTlsCommand, TlsWithoutCafileTrustsTheSystemStore) {
    broker(8883, host_certificates().trusted);
    run(timed("store", "env SSL_CERT_FILE=\"$DIR/ca.pem\" \"$ZARVOCTL\" pub --user alice -t x -m 21.5 --tls") +
        timed("pub", "\"$ZARVOCTL\" pub --user alice -t x -m 21.5 --tls"));
    EXPECT_EQ(file("store.out"),
              "published=true\ntopic.mapped=sandbox/alice/x\nmessage=21.5\nbroker=" + HOST + ":8883\n");
    EXPECT_EQ(file("store.err"), "");
    EXPECT_EQ(file("store.status"), "0\n");
    expect_failure("pub", "TLS: certificate verify failed: unable to get local issuer certificate");
    // Only the first one logged in.
    const std::string log = file("broker.log");
    const std::string login = "u'alice'";
    ASSERT_NE(log.find(login), std::string::npos) << log;
    EXPECT_EQ(log.find(login, log.find(login) + 1), std::string::npos) << log;
}

// A broker that cannot prove it is the built-in host never sees the CONNECT, and with it the token.
TEST_F(MqttTlsCommand, UnverifiedBrokersNeverReceiveTheConnect) {
    const struct {
        ServerCertificate certificate;
        std::string error;
    } cases[] = {
        {host_certificates().stranger, "TLS: certificate verify failed: unable to get local issuer certificate"},
        {host_certificates().elsewhere, "TLS: certificate does not match host '" + HOST + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        broker(8883, c.certificate);
        // The broker logs the connection at its own pace: a broker slow under load is waited for, bounded.
        run(timed("pub", "\"$ZARVOCTL\" pub --user alice -t x -m 21.5 --cafile ca.pem") +
            timed("sub", "\"$ZARVOCTL\" sub --user alice -t x --tls --cafile ca.pem") +
            "wait_log 'New connection from 127.0.0.1'\n");
        expect_failure("pub", c.error);
        expect_failure("sub", c.error);
        const std::string log = file("broker.log");
        EXPECT_NE(log.find("New connection from 127.0.0.1"), std::string::npos) << log;
        expect_no_session();
    }
}

// TLS meeting a plain listener, and plain MQTT meeting a TLS one: the broker drops the connection at the
// first bytes, and the command says so well within its deadline.
TEST_F(MqttTlsCommand, AListenerOfTheOtherKindEndsWithAnErrorWithinTheDeadline) {
    const struct {
        std::uint16_t port;
        std::optional<ServerCertificate> certificate;
        std::string options;
        std::string reached;  // the broker's log line of the refused connection
        std::string error;
    } cases[] = {
        {8883, std::nullopt, " --tls --cafile ca.pem", "disconnected due to protocol error",
         "TLS: handshake failed: Connection reset by peer (os error 104)"},
        {1883, host_certificates().trusted, "", "SSL routines::wrong version number",
         "I/O: Connection reset by peer (os error 104)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        broker(c.port, c.certificate);
        run(timed("pub", "\"$ZARVOCTL\" pub --user alice -t x -m 21.5" + c.options) +
            timed("sub", "\"$ZARVOCTL\" sub --user alice -t x" + c.options));
        expect_failure("pub", c.error);
        expect_failure("sub", c.error);
        EXPECT_NE(file("broker.log").find(c.reached), std::string::npos) << file("broker.log");
        expect_no_session();
    }
}

// A CA file that is no regular file (a FIFO without a writer here), named by --cafile or by SSL_CERT_FILE,
// ends the command at once, before a connection is opened.
TEST_F(MqttTlsCommand, ACaFifoEndsTheCommandBeforeAnyConnection) {
    broker(8883, host_certificates().trusted);
    run("mkfifo fifo\n" + timed("pub", "\"$ZARVOCTL\" pub --user alice -t x -m 21.5 --cafile fifo") +
        timed("sub", "\"$ZARVOCTL\" sub --user alice -t x --cafile fifo") +
        timed("store", "env SSL_CERT_FILE=fifo \"$ZARVOCTL\" pub --user alice -t x -m 21.5 --tls"));
    expect_failure("pub", "TLS: cannot load CA file 'fifo': not a regular file");
    expect_failure("sub", "TLS: cannot load CA file 'fifo': not a regular file");
    expect_failure("store", "TLS: cannot load CA file 'fifo' from SSL_CERT_FILE: not a regular file");
    EXPECT_EQ(file("broker.log").find("New connection"), std::string::npos) << file("broker.log");
}

}  // namespace

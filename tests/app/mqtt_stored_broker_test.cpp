// pub and sub through a profile that names its broker, as a user runs them: private namespaces hold the
// built-in host's mosquitto on 127.0.0.1:1883 and a second one on 127.0.0.2, and the token must reach the
// stored one alone. Needs root to make the namespaces.
#include <gtest/gtest.h>

#include <filesystem>

#include "broker_fixture.h"
#include "command_namespace.h"
#include "tls_fixture.h"


namespace {

const std::string HOST = ZARVO_SANDBOX_HOST;
const std::string STAGING = "staging.test";  // 127.0.0.2 in the namespace's hosts file
const std::string RELAY = std::string("/usr/bin/python3 ") + ZARVO_SOURCE_DIR + "/tests/fixtures/ws_relay.py";
const std::string PEER_LOGIN = " -u " + PEER_USER.name + " -P " + PEER_USER.password;

// Runs one command with its output in <name>.out and .err and its status in .status.
std::string step(const std::string& name, const std::string& command) {
    return "timeout 20 " + command + " >" + name + ".out 2>" + name + ".err\necho $? >" + name + ".status\n";
}

// The second broker's lines of the script: started, then `wait_second TEXT` waits for TEXT in its log.
const std::string SECOND_BROKER = R"sh(
/usr/sbin/mosquitto -c "$DIR/second/mosquitto.conf" >second.out 2>&1 &
wait_second() {
    n=0
    until grep -qF -- "$1" "$DIR/second/broker.log" 2>/dev/null; do
        n=$((n + 1))
        [ "$n" -le 250 ] || { echo "no '$1' in the second broker's log" >&2; exit 89; }
        sleep 0.02
    done
}
wait_second ' running'
)sh";

class StoredBroker : public CommandNamespaceTest {
protected:
    void SetUp() override {
        CommandNamespaceTest::SetUp();
        if (IsSkipped()) return;
        write_file_bytes(dir_ / "hosts", read_file_bytes(dir_ / "hosts") + "127.0.0.2 " + STAGING + "\n");
        write_broker_config(dir_.path(), 1883);
        std::filesystem::create_directory(dir_ / "second");
        write_file_bytes(dir_ / "ca.pem", read_file_bytes(tls_certificates().ca));
        write_file_bytes(dir_ / "other-ca.pem", read_file_bytes(tls_certificates().other_ca));
    }

    // The second broker on 127.0.0.2:`port`, speaking TLS with `certificate` when there is one.
    void second_broker(std::uint16_t port, const std::optional<ServerCertificate>& certificate = std::nullopt) {
        const std::string config = write_broker_config(dir_ / "second", port);
        std::string text = read_file_bytes(config);
        const std::string listener = "listener " + std::to_string(port) + " 127.0.0.1\n";
        ASSERT_EQ(text.rfind(listener, 0), 0U) << text;
        text.replace(0, listener.size(), "listener " + std::to_string(port) + " 127.0.0.2\n");
        if (certificate) text += "certfile " + certificate->cert + "\nkeyfile " + certificate->key + "\n";
        write_file_bytes(config, text);
    }

    // The profile's broker, keeping the credential file SetUp wrote: on purpose, so with --force.
    static std::string stored(const std::string& options) {
        return step("init", "\"$ZARVOCTL\" sandbox profile init --user alice --client-id dev --force " + options);
    }

    void expect_ok(const std::string& name, const std::string& out) const {
        SCOPED_TRACE(name);
        EXPECT_EQ(file(name + ".status"), "0\n") << file(name + ".err");
        EXPECT_EQ(file(name + ".out"), out);
    }

    // The built-in host's broker never had a client.
    void expect_untouched_builtin() const {
        const std::string log = file("broker.log");
        EXPECT_NE(log.find(" running"), std::string::npos) << log;
        EXPECT_EQ(log.find("New connection"), std::string::npos) << log;
        EXPECT_EQ(log.find("u'alice'"), std::string::npos) << log;
    }
};

TEST_F(StoredBroker, PubAndSubGoToTheStoredBrokerAndNowhereElse) {
    second_broker(1884);
    run(SECOND_BROKER + stored("--broker 127.0.0.2:1884") + R"sh(
mosquitto_sub -h 127.0.0.2 -p 1884)sh" + PEER_LOGIN + R"sh( -i watcher -q 1 -t sandbox/alice/x -C 1 \
    -F '%q %t %p' >peer.out 2>&1 &
watcher=$!
wait_second 'watcher 1 sandbox/alice/x'
)sh" + step("pub", "\"$ZARVOCTL\" pub --user alice -t x -m 21.5 --qos 1") + R"sh(
timeout 10 sh -c "while kill -0 $watcher 2>/dev/null; do sleep 0.02; done"
timeout 20 "$ZARVOCTL" sub --user alice -t x -n 1 >sub.out 2>sub.err &
sub=$!
wait_second 'dev-sub 1 sandbox/alice/x'
mosquitto_pub -h 127.0.0.2 -p 1884)sh" + PEER_LOGIN + R"sh( -q 1 -t sandbox/alice/x -m back
wait $sub
echo $? >sub.status
)sh");
    EXPECT_EQ(file("init.status"), "0\n") << file("init.err");
    expect_ok("pub", "published=true\ntopic.mapped=sandbox/alice/x\nmessage=21.5\nbroker=127.0.0.2:1884\n");
    EXPECT_EQ(file("pub.err"), "");
    EXPECT_EQ(file("peer.out"), "1 sandbox/alice/x 21.5\n");
    expect_ok("sub", "back\n");
    const std::string log = file("second/broker.log");
    EXPECT_NE(log.find("as dev-pub (p2, c1, k30, u'alice')"), std::string::npos) << log;
    EXPECT_NE(log.find("Received PUBLISH from dev-pub (d0, q1, r0, m1, 'sandbox/alice/x', ... (4 bytes))"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("as dev-sub (p2, c1, k30, u'alice')"), std::string::npos) << log;
    expect_untouched_builtin();
}

// TLS and the CA file are stored once; pub and sub verify the broker against that file without a flag, and
// a CA file on the command line takes its place.
TEST_F(StoredBroker, TlsAndTheCaFileStoredOnceVerifyEveryConnection) {
    static const ServerCertificate staging = server_certificate(STAGING, true);
    second_broker(8883, staging);
    run(SECOND_BROKER + stored("--broker " + STAGING + " --cafile ca.pem") +
        step("pub", "\"$ZARVOCTL\" pub --user alice -t x -m sealed --retain") +
        step("sub", "\"$ZARVOCTL\" sub --user alice -t x -n 1 --tls") +
        step("other", "\"$ZARVOCTL\" pub --user alice -t x -m 1 --cafile other-ca.pem"));
    EXPECT_EQ(file("init.status"), "0\n") << file("init.err");
    EXPECT_NE(file("init.out").find("broker=" + STAGING + ":8883\ntls=true\ncafile=" + dir_.path() + "/ca.pem\n"),
              std::string::npos)
        << file("init.out");
    expect_ok("pub", "published=true\ntopic.mapped=sandbox/alice/x\nmessage=sealed\nbroker=" + STAGING + ":8883\n");
    expect_ok("sub", "sealed\n");
    EXPECT_EQ(file("other.err"), "Error: MQTT connection error: TLS: certificate verify failed: unable to get local "
                                 "issuer certificate (broker " + STAGING + ":8883)\n");
    EXPECT_EQ(file("other.status"), "1\n");
    const std::string log = file("second/broker.log");
    EXPECT_NE(log.find("as dev-pub (p2, c1, k30, u'alice')"), std::string::npos) << log;
    // The refused handshake never carried the CONNECT.
    EXPECT_EQ(log.find("u'alice'", log.find("Client dev-sub disconnected")), std::string::npos) << log;
    expect_untouched_builtin();
}

TEST_F(StoredBroker, AWebSocketIsStoredToo) {
    run(RELAY + " 8099 1883 >ws.out 2>&1 &\ntimeout 10 sh -c 'until grep -q listening ws.out; do sleep 0.05; done'\n" +
        stored("--broker 127.0.0.1:8099 --ws") + step("pub", "\"$ZARVOCTL\" pub --user alice -t x -m framed"));
    expect_ok("pub", "published=true\ntopic.mapped=sandbox/alice/x\nmessage=framed\nbroker=127.0.0.1:8099\n");
    EXPECT_NE(file("broker.log").find("as dev-pub (p2, c1, k30, u'alice')"), std::string::npos) << file("broker.log");
}

// What others could change is refused before any connection is opened; a name that no longer resolves fails
// as any connection does, naming the host.
TEST_F(StoredBroker, AProfileOthersCanChangeOpensNoConnection) {
    second_broker(1884);
    run(SECOND_BROKER + stored("--broker 127.0.0.2:1884") + "chmod g+w profiles/alice/profile.toml\n" +
        step("writable", "\"$ZARVOCTL\" pub --user alice -t x -m 1") + "chmod g-w profiles/alice/profile.toml\n" +
        "chown 4321 profiles/alice\n" + step("owned", "\"$ZARVOCTL\" sub --user alice -t x -n 1") +
        "chown 0 profiles/alice\n" + stored("--broker gone.test") +
        step("gone", "\"$ZARVOCTL\" pub --user alice -t x -m 1"));
    const std::string profile = dir_ / "profiles/alice/profile.toml";
    const std::string refused = "Error: unsafe profile: " + profile +
                                " names a broker, so it is used only when nobody else can change it: ";
    EXPECT_EQ(file("writable.err"), refused + profile + " is writable by its group (mode 0664); run: chmod go-w " +
                                        profile + "\n");
    EXPECT_EQ(file("writable.status"), "1\n");
    const std::string folder = dir_ / "profiles/alice";
    EXPECT_EQ(file("owned.err"), refused + folder + " is owned by uid 4321, not by uid 0 that runs zarvoctl; run: "
                                                    "chown 0 " + folder + "\n");
    EXPECT_EQ(file("owned.status"), "1\n");
    // The resolver's cause depends on the machine's configuration; the rest is fixed.
    const std::string gone = file("gone.err");
    EXPECT_EQ(gone.rfind("Error: MQTT connection error: I/O: failed to lookup address information: ", 0), 0U) << gone;
    EXPECT_TRUE(gone.ends_with(" (broker gone.test:1883)\n")) << gone;
    EXPECT_EQ(file("gone.status"), "1\n");
    EXPECT_EQ(file("second/broker.log").find("New connection"), std::string::npos) << file("second/broker.log");
    expect_untouched_builtin();
}

}  // namespace

// The MQTT level stored in a profile, as a user runs pub and sub against a real mosquitto in a private
// namespace: the broker's log shows the level each connection spoke, the command line's level overrides the
// stored one, and the MQTT 5 options follow the level that holds. Needs root.
#include <gtest/gtest.h>

#include "broker_fixture.h"
#include "command_namespace.h"
#include "scripted_peer.h"

namespace {

const std::string USAGE_5 = "Error: unexpected argument for pub: --user-property needs --mqtt-version 5\n\n";

// Runs one command with its output in <name>.out and .err and its status in .status.
std::string step(const std::string& name, const std::string& command) {
    return "timeout 20 \"$ZARVOCTL\" " + command + " >" + name + ".out 2>" + name + ".err\necho $? >" + name +
           ".status\n";
}

class StoredLevelCommand : public BrokerCommandTest {
protected:
    void expect_status(const std::string& name, const std::string& status) const {
        EXPECT_EQ(file(name + ".status"), status) << name << ": " << file(name + ".err");
    }
    // How many connections of `client_id` at level `p` ("p5", "p2") the broker's log holds.
    std::size_t connections(const std::string& client_id, const std::string& p) const {
        const std::string log = file("broker.log");
        const std::string mark = " as " + client_id + " (" + p + ",";
        std::size_t count = 0;
        for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++count;
        return count;
    }
};

TEST_F(StoredLevelCommand, AStoredFiveIsSpokenUnlessTheCommandLineSaysOtherwise) {
    run(step("init", "sandbox profile init --user alice --client-id dev --force --mqtt-version 5") +
        step("five", "pub --user alice -t lvl -m five") +
        step("three", "pub --user alice -t lvl -m three --mqtt-version 3.1.1") +
        // The MQTT 5 options are the stored level's to allow, and still refused when the command line says 3.1.1.
        step("props", "pub --user alice -t lvl -m props --user-property k=v --content-type text/plain") +
        step("refused", "pub --user alice -t lvl -m no --mqtt-version 3.1.1 --user-property k=v") + R"sh(
timeout 10 "$ZARVOCTL" sub --user alice -t lvl -n 1 --json --no-local >sub.out 2>sub.err &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/lvl'
)sh" + step("to_sub", "pub --user alice -t lvl -m seen --user-property k=v") + R"sh(
wait $sub
echo $? >sub.status
)sh");
    expect_status("init", "0\n");
    EXPECT_TRUE(file("init.out").ends_with("\nmqtt_version=5\n")) << file("init.out");
    for (const auto* name : {"five", "three", "props", "to_sub", "sub"}) expect_status(name, "0\n");
    EXPECT_EQ(connections("dev-pub", "p5"), 3u) << file("broker.log");
    EXPECT_EQ(connections("dev-pub", "p2"), 1u) << file("broker.log");
    EXPECT_EQ(connections("dev-sub", "p5"), 1u) << file("broker.log");
    expect_status("refused", "2\n");
    EXPECT_TRUE(file("refused.err").starts_with(USAGE_5)) << file("refused.err");
    // Delivered at MQTT 5 both ways: the subscriber sees the user property.
    EXPECT_NE(file("sub.out").find("\"user_properties\":[[\"k\",\"v\"]]"), std::string::npos) << file("sub.out");
    // A broker that makes up no id: nothing said of one.
    EXPECT_EQ(file("five.err"), "");
}

TEST_F(StoredLevelCommand, WithoutAStoredFiveTheMqtt5OptionsStayUsageErrors) {
    run(step("plain", "pub --user alice -t lvl -m x --user-property k=v") +
        step("init", "sandbox profile init --user alice --client-id dev --force --mqtt-version 3.1.1") +
        step("stored", "pub --user alice -t lvl -m x --user-property k=v") +
        step("sub", "sub --user alice -t lvl -n 1 --no-local"));
    expect_status("plain", "2\n");
    EXPECT_TRUE(file("plain.err").starts_with(USAGE_5)) << file("plain.err");
    expect_status("stored", "2\n");
    EXPECT_EQ(file("stored.err"), file("plain.err"));
    expect_status("sub", "2\n");
    EXPECT_TRUE(file("sub.err").starts_with("Error: unexpected argument for sub: --no-local needs --mqtt-version 5\n"))
        << file("sub.err");
    // Refused before connecting.
    EXPECT_EQ(file("broker.log").find("New client"), std::string::npos) << file("broker.log");
}

// mosquitto makes up an id for an empty one at MQTT 5 and says which in its CONNACK: pub and sub tell it.
TEST_F(StoredLevelCommand, TheClientIdTheBrokerAssignsIsShown) {
    run(step("pub", "pub --user alice -t lvl -m x --client-id '' --mqtt-version 5") +
        step("debug", "pub --user alice -t lvl -m x --client-id '' --mqtt-version 5 --debug") +
        step("old", "pub --user alice -t lvl -m x --client-id ''") + R"sh(
timeout 10 "$ZARVOCTL" sub --user alice -t lvl -n 1 --client-id '' --mqtt-version 5 >sub.out 2>sub.err &
sub=$!
wait_log ' 1 sandbox/alice/lvl'
)sh" + step("to_sub", "pub --user alice -t lvl -m seen") + R"sh(
wait $sub
echo $? >sub.status
)sh");
    for (const auto* name : {"pub", "debug", "old", "to_sub", "sub"}) expect_status(name, "0\n");
    const std::string prefix = "client id assigned by the broker: ";
    const std::string err = file("pub.err");
    ASSERT_TRUE(err.starts_with(prefix) && err.ends_with("\n") && err.find('\n') == err.size() - 1) << err;
    const std::string id = err.substr(prefix.size(), err.size() - prefix.size() - 1);
    EXPECT_EQ(connections(id, "p5"), 1u) << id << "\n" << file("broker.log");
    // Beside the CONNACK's trace line, which shows it too.
    EXPECT_NE(file("debug.err").find("assigned_client_id="), std::string::npos) << file("debug.err");
    EXPECT_NE(file("debug.err").find("\n" + prefix), std::string::npos) << file("debug.err");
    // 3.1.1 has no way to tell: nothing said.
    EXPECT_EQ(file("old.err"), "");
    EXPECT_TRUE(file("sub.err").starts_with("Subscribing to sandbox/alice/lvl \u2014 Ctrl+C to stop\n" + prefix))
        << file("sub.err");
    EXPECT_EQ(file("sub.out"), "seen\n");
}

// An id that a hostile broker fills with control bytes reaches the terminal escaped, as every broker text
// does; the scripted peer stands in for that broker, which a profile names.
TEST(AssignedClientId, ABrokersControlBytesAreEscaped) {
    const std::string id = "evil\x1b]0;x\x07\\x0a\nid";
    ScriptedPeer peer([&id](PeerLink& link) {
        link.read_packet();  // CONNECT
        // CONNACK: accepted, its one property the assigned client identifier (0x12).
        std::string connack{'\x20', static_cast<char>(id.size() + 6), '\0', '\0', static_cast<char>(id.size() + 3),
                            '\x12', '\0', static_cast<char>(id.size())};
        connack.append(id);
        link.send(connack);
        link.read_packet();  // PUBLISH
        link.read_packet();  // DISCONNECT
    });
    TempDir root;
    write_sandbox_profile(root.path(), "alice", "dev", "tok");
    RunOptions options;
    options.timeout_ms = 10000;
    const auto made = run_zarvoctl({"sandbox", "profile", "init", "--user", "alice", "--profile-root", root.path(),
                                    "--force", "--broker", "127.0.0.1:" + std::to_string(peer.port()),
                                    "--mqtt-version", "5"},
                                   options);
    ASSERT_EQ(made.status, 0) << made.err;
    const auto published =
        run_zarvoctl({"pub", "--user", "alice", "--profile-root", root.path(), "-t", "x", "-m", "hi", "--qos", "0", "--client-id", ""},
                     options);
    EXPECT_EQ(published.status, 0) << published.err;
    EXPECT_EQ(published.err, "client id assigned by the broker: evil\\x1b]0;x\\x07\\\\x0a\\x0aid\n");
}

}  // namespace

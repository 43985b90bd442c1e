// zarvoctl pub and sub --ws as a user runs them: against ports 8083 and 8084 of the built-in host, where a
// private network namespace runs the WebSocket test listener in front of a mosquitto on loopback.
// Needs root to make the namespace.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "broker_fixture.h"
#include "command_namespace.h"
#include "tls_fixture.h"


namespace {

const std::string HOST = ZARVO_SANDBOX_HOST;
const std::string RELAY = std::string("/usr/bin/python3 ") + ZARVO_SOURCE_DIR + "/tests/fixtures/ws_relay.py";

class MqttWsCommand : public CommandNamespaceTest {};

TEST_F(MqttWsCommand, PubAndSubOverWebSocketPlainAndTlsLoadingOnlyWhatTheyNeed) {
    write_broker_config(dir_.path(), 1883);
    const ServerCertificate certificate = server_certificate(HOST, true);
    write_file_bytes(dir_ / "ca.pem", read_file_bytes(tls_certificates().ca));
    run(RELAY + " 8083 1883 >ws.out 2>&1 &\n" + RELAY + " 8084 1883 " + certificate.cert + " " + certificate.key +
        " >wss.out 2>&1 &\n" + R"sh(
timeout 10 sh -c 'until grep -q listening ws.out && grep -q listening wss.out; do sleep 0.05; done'
LD_DEBUG=files LD_DEBUG_OUTPUT=$DIR/ld-ws timeout 20 "$ZARVOCTL" pub --user alice -t x -m over-ws --ws --retain >ws-pub.out 2>ws-pub.err
echo $? >ws-pub.status
LD_DEBUG=files LD_DEBUG_OUTPUT=$DIR/ld-plain timeout 20 "$ZARVOCTL" sub --user alice -t x -n 1 >plain-sub.out 2>/dev/null
LD_DEBUG=files LD_DEBUG_OUTPUT=$DIR/ld-wss timeout 20 "$ZARVOCTL" pub --user alice -t y -m over-wss --ws --cafile ca.pem --retain >wss-pub.out 2>wss-pub.err
echo $? >wss-pub.status
timeout 20 "$ZARVOCTL" sub --user alice -t y -n 1 --ws --tls --cafile ca.pem --qos 2 >wss-sub.out 2>wss-sub.err
echo $? >wss-sub.status
cat ld-ws.* >ld-ws.txt
cat ld-plain.* >ld-plain.txt
cat ld-wss.* >ld-wss.txt
)sh");
    EXPECT_EQ(file("ws-pub.err"), "");
    EXPECT_EQ(file("ws-pub.status"), "0\n");
    EXPECT_EQ(file("ws-pub.out"),
              "published=true\ntopic.mapped=sandbox/alice/x\nmessage=over-ws\nbroker=" + HOST + ":8083\n");
    EXPECT_EQ(file("plain-sub.out"), "over-ws\n");
    EXPECT_EQ(file("wss-pub.out"),
              "published=true\ntopic.mapped=sandbox/alice/y\nmessage=over-wss\nbroker=" + HOST + ":8084\n");
    EXPECT_EQ(file("wss-pub.status"), "0\n");
    EXPECT_EQ(file("wss-sub.out"), "over-wss\n");
    EXPECT_EQ(file("wss-sub.status"), "0\n");
    // --ws loads no library beyond those of every command (the accept key's SHA-1 is built in); with TLS
    // the TLS library is loaded.
    const auto loaded = [](const std::string& log) {
        std::set<std::string> libraries;
        const std::regex mapped(R"(file=(\S+) \[0\];  generating link map)");
        for (std::sregex_iterator at(log.begin(), log.end(), mapped), end; at != end; ++at) {
            libraries.insert((*at)[1]);
        }
        return libraries;
    };
    const auto plain = loaded(file("ld-plain.txt"));
    EXPECT_FALSE(plain.empty()) << file("ld-plain.txt");
    EXPECT_EQ(loaded(file("ld-ws.txt")), plain) << file("ld-ws.txt");
    EXPECT_TRUE(loaded(file("ld-wss.txt")).contains("libssl.so.3")) << file("ld-wss.txt");
    EXPECT_FALSE(plain.contains("libcrypto.so.3"));
    const std::string log = file("broker.log");
    EXPECT_NE(log.find("as dev-pub (p2, c1, k30, u'alice')"), std::string::npos) << log;
    EXPECT_EQ(log.find(SANDBOX_USER.password), std::string::npos);
}

}  // namespace

// One exchange of pub and sub over each transport the built-in host offers, from the same fixture: what
// the user sees is the same but for the broker's port.
#include <gtest/gtest.h>

#include <string>

#include "broker_fixture.h"
#include "command_namespace.h"


namespace {

const std::string HOST = ZARVO_SANDBOX_HOST;

// The transport is the test parameter, so the same body runs once for each value listed at the end
// and any difference in behaviour shows as a failure of one instance.
class PubSubTransport : public BrokerCommandTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(PubSubTransport, PubReportsItsBrokerAndSubPrintsWhatArrives) {
    const Transport transport = GetParam();
    use_broker(transport);
    const std::string flags = client_flags(transport);
    // The subscriber starts in the background, and wait_log holds the script until the broker has
    // logged its subscription; the messages are not retained, so one published earlier would be
    // lost. $flags is unquoted so that it splits into separate arguments. The second message comes
    // from mosquitto_pub, and -n 2 then ends the subscriber.
    run(peer_line(transport) + "flags=\"" + flags + "\"\n" + R"sh(
timeout 10 "$ZARVOCTL" sub --user alice -t 'x/#' -n 2 -v $flags >sub.out 2>sub.err &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/x/#'
"$ZARVOCTL" pub --user alice -t x/a -m 21.5 $flags >pub.out 2>pub.err
echo $? >pub.status
mosquitto_pub $peer -q 1 -t sandbox/alice/x/b -m second
wait $sub
echo $? >sub.status
)sh");
    const std::string port = std::to_string(port_of(transport));
    EXPECT_EQ(file("pub.out"), "published=true\ntopic.mapped=sandbox/alice/x/a\nmessage=21.5\nbroker=" + HOST + ":" +
                                   port + "\n");
    EXPECT_EQ(file("pub.err"), "");
    EXPECT_EQ(file("pub.status"), "0\n");
    EXPECT_EQ(file("sub.out"), "sandbox/alice/x/a 21.5\nsandbox/alice/x/b second\n");
    EXPECT_EQ(file("sub.status"), "0\n");
    // The broker's own log confirms which listener was used, independently of what pub reports.
    EXPECT_NE(file("broker.log").find("on port " + port), std::string::npos);
}

// The generator gives the instances readable names in place of index numbers.
INSTANTIATE_TEST_SUITE_P(Each, PubSubTransport, ::testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& info) { return info.param == Transport::Plain ? "Plain" : "Tls"; });

}  // namespace

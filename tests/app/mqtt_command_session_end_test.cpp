// How pub and sub end their sessions with a real broker, run as a user runs them against the built-in
// host, which a private network namespace points at a broker on loopback. Needs root.
#include <gtest/gtest.h>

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

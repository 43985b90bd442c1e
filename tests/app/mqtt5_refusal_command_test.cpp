// What the broker's access control refuses, as pub and sub report it run as a user runs them: at MQTT 5
// the refusal with its reason code, under 3.1.1 what the broker let through as it always did. Needs root.
#include <gtest/gtest.h>

#include "broker_fixture.h"
#include "command_namespace.h"

namespace {

class Mqtt5Refusal : public CommandNamespaceTest {
protected:
    void SetUp() override {
        CommandNamespaceTest::SetUp();
        if (IsSkipped()) return;
        write_broker_config(dir_.path(), 1883, BrokerAccess::own_namespace);
    }
};

TEST_F(Mqtt5Refusal, APublishToARefusedTopicFailsWithTheReasonCodeAndNeverReadsAsPublished) {
    run(R"sh(
"$ZARVOCTL" pub --user alice --raw -t other/x -m hi --mqtt-version 5 >v5.out 2>v5.err
echo $? >v5.status
"$ZARVOCTL" pub --user alice --raw -t other/x -m hi >v3.out 2>v3.err
echo $? >v3.status
printf 'a\nb\n' | "$ZARVOCTL" pub --user alice --raw -t other/x --stdin-lines --mqtt-version 5 >lines.out 2>lines.err
echo $? >lines.status
)sh");
    EXPECT_EQ(file("v5.err"), "Error: the broker refused the message: reason code 0x87 (Not authorized)\n");
    EXPECT_EQ(file("v5.status"), "1\n");
    EXPECT_EQ(file("v5.out").find("published"), std::string::npos) << file("v5.out");
    // 3.1.1 has no way to say it: the broker acknowledges, and pub reports what it always did.
    EXPECT_EQ(file("v3.status"), "0\n");
    EXPECT_NE(file("v3.out").find("published"), std::string::npos) << file("v3.out");
    EXPECT_EQ(file("v3.err"), "");
    EXPECT_EQ(file("lines.status"), "1\n");
    EXPECT_NE(file("lines.err").find("the broker refused 2 lines, not delivered; the first: reason code 0x87 "
                                     "(Not authorized)\nlines delivered before the error: 0\n"),
              std::string::npos)
        << file("lines.err");
}

TEST_F(Mqtt5Refusal, ARefusedSubscriptionNamesItsReasonCode) {
    run(R"sh(
timeout 10 "$ZARVOCTL" sub --user alice --raw -t other/x --mqtt-version 5 >sub.out 2>sub.err
echo $? >sub.status
)sh");
    EXPECT_EQ(file("sub.err"), "Subscribing to other/x \u2014 Ctrl+C to stop\n"
                               "Error: the broker refused the subscription to 'other/x': reason code 0x87 (Not "
                               "authorized)\n");
    EXPECT_EQ(file("sub.status"), "1\n");
}

}  // namespace

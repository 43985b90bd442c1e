// A program of its own built on the library alone (examples/mqtt_consumer), against a real broker.
#include <gtest/gtest.h>

#include <string>

#include "broker_fixture.h"


namespace {

TEST(MqttConsumer, AProgramOnTheLibraryAloneSubscribesPublishesAndGetsItsMessageBack) {
    Broker broker;
    TempDir dir;
    ChildProcess consumer({ZARVO_MQTT_CONSUMER, "127.0.0.1", std::to_string(broker.port()), "consumer/x", "hello",
                           SANDBOX_USER.name, SANDBOX_USER.password},
                          dir / "consumer.out");
    EXPECT_EQ(consumer.wait_for(10s), 0);
    EXPECT_EQ(read_file_bytes(dir / "consumer.out"), "hello\n");
}

}  // namespace

// The session's parts on their own (the acknowledgement batch, the awaited ids) and the session as a
// whole against a peer that takes its bytes slowly or expects nothing at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sys/socket.h>
#include <thread>

#include "mqtt/ack_batch.h"
#include "mqtt/awaited_acks.h"
#include "mqtt/client.h"
#include "sandbox/mqtt_text.h"
#include "scripted_peer.h"

namespace {

using namespace zarvo::mqtt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Options peer_options(std::uint16_t port) {
    Options options;
    options.client_id = "session-test";
    options.host = "127.0.0.1";
    options.port = port;
    return options;
}

std::string lost_text(const Event& event) {
    const auto* lost = std::get_if<ConnectionLost>(&event);
    return lost ? mqtt_error_text(lost->error) : "";
}

TEST(AckBatch, GrowsAfterARunOfFullBatchesAndShrinksWhenTheHoldTimeEndsALargerOne) {
    AckBatch batch;
    const auto now = Clock::now();
    EXPECT_FALSE(batch.due());
    batch.hold(now);
    EXPECT_EQ(batch.due(), now + AckBatch::HOLD);
    EXPECT_EQ(batch.held_bytes(), AckBatch::ACK_SIZE);
    // A run of four full batches of one doubles the batch, four of two double it again.
    for (std::size_t expected : {2u, 4u}) {
        for (int run = 0; run < 4; ++run) {
            while (!batch.full()) batch.hold(now);
            batch.release_full();
        }
        EXPECT_EQ(batch.batch(), expected);
    }
    // A batch of four never filled up: when the hold time ends one, the window may be smaller.
    batch.hold(now);
    batch.release_late();
    EXPECT_EQ(batch.batch(), 2u);
    EXPECT_EQ(batch.held(), 0u);
    // No larger than one that filled up: a pause of the sender, which changes nothing.
    batch.hold(now);
    batch.release_late();
    EXPECT_EQ(batch.batch(), 2u);
    // Written with other output, held ones count as neither.
    batch.hold(now);
    batch.release_with_output();
    EXPECT_EQ(batch.held(), 0u);
    EXPECT_EQ(batch.batch(), 2u);
}

TEST(AwaitedAcks, NewIdsSkipEveryIdStillAwaited) {
    AwaitedAcks awaited;
    const auto later = Clock::now() + 1h;
    EXPECT_EQ(awaited.next_id(), 1);
    awaited.await_puback(1, later);
    EXPECT_EQ(awaited.next_id(), 2);
    awaited.await_suback(2, later);
    EXPECT_EQ(awaited.next_id(), 3);
    awaited.await_pubcomp(3, later);
    for (int i = 4; i <= 65535; ++i) (void)awaited.next_id();
    // Wrapped around: 1, 2 and 3 are still owed an answer.
    EXPECT_EQ(awaited.next_id(), 4);
    EXPECT_TRUE(awaited.take_puback(1));
    for (int i = 5; i <= 65535; ++i) (void)awaited.next_id();
    EXPECT_EQ(awaited.next_id(), 1);
}

// A producer faster than the link is held back: the output waiting in the client stays bounded, and a
// link that keeps taking bytes, however slowly, never counts as stalled.
TEST(MqttSession, AFastProducerOnASlowLinkIsHeldBackWithoutAFalseTimeout) {
    constexpr std::size_t total = 600;
    const std::string payload(1000, 'p');
    std::size_t delivered = 0;
    std::size_t most_unwritten = 0;
    {
        ScriptedPeer peer(
            [&delivered](PeerLink& link) {
                link.read_packet();
                link.send(CONNACK_OK);
                // About 800 KB/s: bytes move all the time, far slower than the client could make them.
                for (std::size_t i = 0; i < total && !link.read_packet().empty(); ++i) {
                    ++delivered;
                    if (i % 8 == 7) std::this_thread::sleep_for(10ms);
                }
            },
            4096);
        Options options = peer_options(peer.port());
        options.write_stall_timeout = 300ms;
        // A small send buffer too, so the kernel does not take up what the client holds back.
        const LinkOpener small_buffers = [](const Options& o) -> Result<OpenedLink, Error> {
            auto opened = open_tcp_link(o);
            const int size = 4096;
            if (opened) ::setsockopt(opened->link->fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            return opened;
        };
        auto client = Client::create(options, REQUEST_QUEUE_CAPACITY, small_buffers);
        ASSERT_TRUE(client);
        ASSERT_TRUE(std::holds_alternative<Connected>(client->next_event()));
        std::size_t queued = 0, written = 0;
        while (written < total) {
            while (queued < total && client->has_room()) {
                ASSERT_TRUE(client->queue_publish("slow/link", payload, 0));
                ++queued;
            }
            const Event event = client->next_event(Clock::now() + 5ms);
            most_unwritten = std::max(most_unwritten, client->unwritten_bytes());
            ASSERT_FALSE(std::holds_alternative<ConnectionLost>(event)) << lost_text(event) << " after " << written;
            if (const auto* done = std::get_if<PublishWritten>(&event)) written += done->count;
        }
    }
    EXPECT_LT(most_unwritten, OUTBOX_LIMIT + payload.size() + 64);
    EXPECT_EQ(delivered, total);
}

// A keep-alive of 0 turns it off: the client sends nothing of its own accord, however long it waits.
TEST(MqttSession, AKeepAliveOfZeroSendsNoPing) {
    bool silent = false;
    {
        ScriptedPeer peer([&silent](PeerLink& link) {
            link.read_packet();
            link.send(CONNACK_OK);
            silent = link.silent_for(1300ms);
        });
        Options options = peer_options(peer.port());
        options.keep_alive_s = 0;
        auto client = Client::create(options);
        ASSERT_TRUE(client);
        ASSERT_TRUE(std::holds_alternative<Connected>(client->next_event()));
        EXPECT_TRUE(std::holds_alternative<TimedOut>(client->next_event(Clock::now() + 1200ms)));
        // Open until the peer has listened long enough: closing would break the silence.
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(silent);
}

}  // namespace

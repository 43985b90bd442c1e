// The session's parts on their own (the acknowledgement batch, the awaited ids) and the session as a
// whole against a peer that takes its bytes slowly or expects nothing at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>

#include "mqtt/ack_batch.h"
#include "mqtt/awaited_acks.h"
#include "manual_clock.h"
#include "mqtt/client.h"
#include "mqtt/client_testing.h"
#include "scripted_peer.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

Options peer_options(std::uint16_t port) {
    Options options;
    options.client_id = "session-test";
    options.host = "127.0.0.1";
    options.port = port;
    return options;
}

// Which error a lost connection ended on, for a failure's message; the words are the application's.
std::string lost_text(const Event& event) {
    const auto* lost = std::get_if<ConnectionLost>(&event);
    return lost ? "connection lost, error kind " + std::to_string(lost->error.index()) : "";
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
    awaited.await_puback(1, later, {});
    EXPECT_EQ(awaited.next_id(), 2);
    awaited.await_suback(2, later);
    EXPECT_EQ(awaited.next_id(), 3);
    awaited.await_pubcomp(3, later, {});
    for (int i = 4; i <= 65535; ++i) (void)awaited.next_id();
    // Wrapped around: 1, 2 and 3 are still owed an answer.
    EXPECT_EQ(awaited.next_id(), 4);
    EXPECT_TRUE(awaited.take_puback(1));
    for (int i = 5; i <= 65535; ++i) (void)awaited.next_id();
    EXPECT_EQ(awaited.next_id(), 1);
}

// A producer faster than the link is held back: the output waiting in the client stays bounded, and a
// link that keeps taking bytes, however slowly, never counts as stalled. On a clock the peer moves as it
// reads: the link's whole time is more than twice the stall timeout.
TEST(MqttSession, AFastProducerOnASlowLinkIsHeldBackWithoutAFalseTimeout) {
    constexpr std::size_t total = 600;
    const std::string payload(1000, 'p');
    std::size_t delivered = 0;
    std::size_t most_unwritten = 0;
    const auto clock = std::make_shared<ManualClock>();
    {
        ScriptedPeer peer(
            [&delivered, &clock](PeerLink& link) {
                link.read_packet();
                link.send(CONNACK_OK);
                // About 800 KB/s: bytes move all the time, far slower than the client could make them. Each
                // PUBLISH is the same 1014 bytes: its type, a two-byte length, the topic's, the topic, the payload.
                constexpr std::size_t packet_size = 1 + 2 + 2 + 9 + 1000;
                std::string stream;
                char buffer[4096];
                while (stream.size() < total * packet_size) {
                    const ssize_t got = ::read(link.fd(), buffer, sizeof buffer);
                    if (got <= 0) break;
                    const std::size_t eights = stream.size() / (8 * packet_size);
                    stream.append(buffer, static_cast<std::size_t>(got));
                    if (stream.size() / (8 * packet_size) > eights) clock->advance(10ms);
                }
                for (std::size_t at = 0; at + packet_size <= stream.size(); at += packet_size) {
                    if (stream.compare(at, 5, "\x30\xf3\x07\x00\x09", 5) != 0) break;
                    ++delivered;
                }
            },
            4096);
        Options options = peer_options(peer.port());
        options.write_stall_timeout = 300ms;
        options.time_source = clock;
        // A small send buffer too, so the kernel does not take up what the client holds back.
        const LinkOpener small_buffers = [](const Options& o) -> Result<OpenedLink, Error> {
            auto opened = open_tcp_link(o);
            const int size = 4096;
            if (opened) ::setsockopt(opened->link->fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            return opened;
        };
        auto client = ClientTesting::create(options, REQUEST_QUEUE_CAPACITY, small_buffers);
        ASSERT_TRUE(client);
        ASSERT_TRUE(std::holds_alternative<Connected>(client->next_event()));
        std::size_t queued = 0, written = 0;
        while (written < total) {
            while (queued < total && client->has_room()) {
                ASSERT_TRUE(client->queue_publish("slow/link", payload, 0));
                ++queued;
            }
            const Event event = client->next_event(clock->now() + 5ms);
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
    const auto clock = std::make_shared<ManualClock>();
    bool silent = false;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            link.send(CONNACK_OK);
            silent = silent_as_time_runs(link, *clock, 1300ms);
        });
        Options options = peer_options(peer.port());
        options.keep_alive_s = 0;
        options.time_source = clock;
        auto client = Client::create(options);
        ASSERT_TRUE(client);
        ASSERT_TRUE(std::holds_alternative<Connected>(client->next_event()));
        EXPECT_TRUE(std::holds_alternative<TimedOut>(client->next_event(clock->now() + 1200ms)));
        // Open until the peer has listened long enough and closes: closing first would break the silence.
        EXPECT_TRUE(std::holds_alternative<ConnectionLost>(client->next_event()));
    }
    EXPECT_TRUE(silent);
}

// A caller that waits on something else of its own asks the client when it must pull again: by the time a
// ping falls due, a pull whose own deadline has passed sends it, and the PINGREQ leaves within the period.
TEST(MqttSession, APingFallingDueLeavesInThePullThatFindsIt) {
    const auto clock = std::make_shared<ManualClock>();
    std::optional<Clock::time_point> pinged;
    Clock::time_point connected_at;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            link.send(CONNACK_OK);
            if (link.read_packet() == "\xc0\x00"s) pinged = clock->now();
        });
        Options options = peer_options(peer.port());
        options.keep_alive_s = 1;
        options.time_source = clock;
        auto client = Client::create(options);
        ASSERT_TRUE(client);
        EXPECT_FALSE(client->pull_by()) << "nothing is due before the connection";
        ASSERT_TRUE(std::holds_alternative<Connected>(client->next_event()));
        connected_at = clock->now();
        const auto due = client->pull_by();
        ASSERT_TRUE(due);
        EXPECT_LE(*due, connected_at + 1s);
        EXPECT_GT(*due, connected_at + 500ms);
        // Away on other work until then, then one pull that may not wait.
        clock->advance(*due - clock->now());
        EXPECT_TRUE(std::holds_alternative<TimedOut>(client->next_event(clock->now())));
        // No further pull: the PINGREQ is on its way all the same, and the peer reads it before the close.
    }
    ASSERT_TRUE(pinged) << "the PINGREQ never left";
    EXPECT_LE(*pinged, connected_at + 1s);
}

// What a cut connection left unfinished goes again on the next as MQTT 3.1.1 §4.4 asks: where the broker
// kept the session, a QoS 2 message whose PUBREC came only as its PUBREL, one whose PUBREC did not as
// the PUBLISH with DUP and its packet id; new publishes take ids around them.
TEST(MqttSession, AResumedSessionCompletesWhatTheCutConnectionLeft) {
    // First connection: the broker takes three QoS 2 messages, answers the first with PUBREC, then the
    // connection goes after its PUBREL, before any PUBCOMP.
    ScriptedPeer first([](PeerLink& link) {
        link.read_packet();
        link.send(CONNACK_OK);
        EXPECT_EQ(link.read_packet(), std::string("\x34\x08\x00\x01t\x00\x01one", 10));
        EXPECT_EQ(link.read_packet(), std::string("\x34\x08\x00\x01t\x00\x02two", 10));
        EXPECT_EQ(link.read_packet(), std::string("\x34\x0a\x00\x01t\x00\x03three", 12));
        link.send(std::string("\x50\x02\x00\x01", 4));
        EXPECT_EQ(link.read_packet(), std::string("\x62\x02\x00\x01", 4));
    });
    Options options = peer_options(first.port());
    options.clean_session = false;
    auto client = Client::create(options);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->queue_publish("t", "one", 2));
    ASSERT_TRUE(client->queue_publish("t", "two", 2));
    ASSERT_TRUE(client->queue_publish("t", "three", 2));
    EXPECT_TRUE(std::holds_alternative<Connected>(client->next_event()));
    Event event = client->next_event();
    ASSERT_TRUE(std::holds_alternative<ConnectionLost>(event));
    const std::vector<Unfinished> left = client->unfinished();
    ASSERT_EQ(left.size(), 3u);
    const std::string payloads[] = {"one", "two", "three"};
    for (std::uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(left[i].topic, "t");
        EXPECT_EQ(left[i].payload, payloads[i]);
        EXPECT_EQ(left[i].qos, 2);
        EXPECT_FALSE(left[i].retain);
        EXPECT_EQ(left[i].sequence, i);
        EXPECT_EQ(left[i].packet_id, i + 1);
        EXPECT_EQ(left[i].released, i == 0);
    }

    // Second connection: the broker kept the session.
    ScriptedPeer second([](PeerLink& link) {
        const std::string connect = link.read_packet();
        EXPECT_EQ(connect[9] & 0x02, 0) << "clean session off";
        link.send(std::string("\x20\x02\x01\x00", 4));
        EXPECT_EQ(link.read_packet(), std::string("\x62\x02\x00\x01", 4));
        EXPECT_EQ(link.read_packet(), std::string("\x3c\x08\x00\x01t\x00\x02two", 10));
        EXPECT_EQ(link.read_packet(), std::string("\x3c\x0a\x00\x01t\x00\x03three", 12));
        // A new id, none of those still in flight.
        EXPECT_EQ(link.read_packet(), std::string("\x34\x09\x00\x01t\x00\x04"
                                                  "four",
                                                  11));
        link.send(std::string("\x70\x02\x00\x01", 4));
        for (const char id : {'\x02', '\x03', '\x04'}) {
            link.send(std::string("\x50\x02\x00", 3) + id);
            EXPECT_EQ(link.read_packet(), std::string("\x62\x02\x00", 3) + id);
            link.send(std::string("\x70\x02\x00", 3) + id);
        }
        EXPECT_EQ(link.read_packet(), std::string("\xe0\x00", 2));
    });
    options.port = second.port();
    auto resumed = Client::create(options);
    ASSERT_TRUE(resumed);
    const auto connected = resumed->next_event();
    ASSERT_TRUE(std::holds_alternative<Connected>(connected));
    EXPECT_TRUE(std::get<Connected>(connected).session_present);
    for (const Unfinished& again : left) ASSERT_TRUE(resumed->queue_resend(again));
    ASSERT_TRUE(resumed->queue_publish("t", "four", 2));
    std::vector<std::uint64_t> completed;
    while (completed.size() < 4) {
        event = resumed->next_event(Clock::now() + 5s);
        if (const auto* acked = std::get_if<PublishAcked>(&event)) {
            completed.push_back(acked->sequence);
            continue;
        }
        ADD_FAILURE() << "event " << event.index() << " " << lost_text(event);
        break;
    }
    EXPECT_EQ(completed, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_TRUE(resumed->unfinished().empty());
    resumed->request_disconnect();
    // Nothing sent again is taken for a first publish: a PUBREL for QoS 1, a resend at QoS 0.
    EXPECT_FALSE(resumed->queue_resend(Unfinished{"t", "x", 1, false, 0, 5, true}));
}

// Where the broker kept nothing of the session, what the cut connection left goes again as new PUBLISHes
// under new ids, DUP set on those that went out before, a released QoS 2 message whole; the QoS 0 message
// the link never took goes again too, and one never sent goes without DUP.
TEST(MqttSession, AFreshSessionSendsWhatTheCutConnectionLeftAsNewPublishes) {
    ScriptedPeer first([](PeerLink& link) {
        link.read_packet();
        link.send(CONNACK_OK);
        EXPECT_EQ(link.read_packet(), std::string("\x34\x08\x00\x01t\x00\x01one", 10));
        EXPECT_EQ(link.read_packet(), std::string("\x35\x08\x00\x01t\x00\x02two", 10));
        link.send(std::string("\x50\x02\x00\x01", 4));
        EXPECT_EQ(link.read_packet(), std::string("\x62\x02\x00\x01", 4));
    });
    Options options = peer_options(first.port());
    options.clean_session = false;
    auto client = Client::create(options);
    ASSERT_TRUE(client);
    client->keep_unwritten();
    ASSERT_TRUE(client->queue_publish("t", "one", 2));
    ASSERT_TRUE(client->queue_publish("t", "two", 2, true));
    EXPECT_TRUE(std::holds_alternative<Connected>(client->next_event()));
    ASSERT_TRUE(std::holds_alternative<ConnectionLost>(client->next_event()));
    std::vector<Unfinished> left = client->unfinished();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].released);
    EXPECT_TRUE(left[1].retain);
    // One that never went out.
    left.push_back(Unfinished{"t", "three", 1, false, 0, 0, false});

    ScriptedPeer second([](PeerLink& link) {
        link.read_packet();
        link.send(CONNACK_OK);
        EXPECT_EQ(link.read_packet(), std::string("\x3c\x08\x00\x01t\x00\x01one", 10));
        EXPECT_EQ(link.read_packet(), std::string("\x3d\x08\x00\x01t\x00\x02two", 10));
        EXPECT_EQ(link.read_packet(), std::string("\x32\x0a\x00\x01t\x00\x03three", 12));
        link.send(std::string("\x40\x02\x00\x03", 4));
        EXPECT_EQ(link.read_packet(), std::string("\x30\x07\x00\x01tfour", 9));
    });
    options.port = second.port();
    auto fresh = Client::create(options);
    ASSERT_TRUE(fresh);
    fresh->keep_unwritten();
    const auto connected = fresh->next_event();
    ASSERT_TRUE(std::holds_alternative<Connected>(connected));
    EXPECT_FALSE(std::get<Connected>(connected).session_present);
    for (Unfinished& again : left) ASSERT_TRUE(fresh->queue_resend(std::move(again)));
    ASSERT_TRUE(fresh->queue_publish("t", "four", 0));
    std::vector<std::uint64_t> acked;
    std::size_t written = 0;
    for (Event event = fresh->next_event(Clock::now() + 5s); !std::holds_alternative<ConnectionLost>(event);
         event = fresh->next_event(Clock::now() + 5s)) {
        if (const auto* ack = std::get_if<PublishAcked>(&event)) acked.push_back(ack->sequence);
        if (const auto* done = std::get_if<PublishWritten>(&event)) written += done->count;
        ASSERT_FALSE(std::holds_alternative<TimedOut>(event));
    }
    EXPECT_EQ(acked, std::vector<std::uint64_t>{2});
    EXPECT_EQ(written, 1u);
    // The peer is gone: the two QoS 2 messages are left, and nothing of the QoS 0 one that was written.
    const std::vector<Unfinished> still = fresh->unfinished();
    ASSERT_EQ(still.size(), 2u);
    EXPECT_EQ(still[0].payload, "one");
    EXPECT_EQ(still[0].packet_id, 1);
    EXPECT_FALSE(still[0].released);
    EXPECT_EQ(still[1].payload, "two");
}

// A QoS 0 message is unfinished until the link has taken it whole, in its order among the others; sent
// again it has no packet id.
TEST(MqttSession, AQos0MessageIsUnfinishedUntilWritten) {
    ScriptedPeer peer([](PeerLink& link) {
        link.read_packet();
        link.send(CONNACK_OK);
    });
    auto client = Client::create(peer_options(peer.port()));
    ASSERT_TRUE(client);
    client->keep_unwritten();
    EXPECT_TRUE(std::holds_alternative<Connected>(client->next_event()));
    ASSERT_TRUE(client->queue_publish("t", "zero", 0));
    ASSERT_TRUE(client->queue_publish("t", "one", 1));
    const std::vector<Unfinished> queued = client->unfinished();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].qos, 0);
    EXPECT_EQ(queued[0].payload, "zero");
    EXPECT_EQ(queued[1].sequence, 1u);
    EXPECT_FALSE(client->queue_resend(Unfinished{"t", "x", 0, false, 0, 7, false})) << "a QoS 0 message has no id";
    EXPECT_TRUE(client->queue_resend(Unfinished{"t", "x", 0, false, 0, 0, false}));
}

}  // namespace

// QoS 0 messages the link has not taken whole are kept for unfinished() only where the caller will send
// them again; otherwise they are dropped once encoded, and only those still queued are listed.
TEST(MqttSession, UnwrittenQos0MessagesAreKeptOnlyForACallerThatResends) {
    for (const bool keep : {false, true}) {
        std::atomic<bool> done{false};
        ScriptedPeer peer(
            [&done](PeerLink& link) {
                link.read_packet();
                link.send(CONNACK_OK);
                while (!done) std::this_thread::sleep_for(5ms);  // reads nothing more
            },
            4096);
        const LinkOpener small_buffers = [](const Options& o) -> Result<OpenedLink, Error> {
            auto opened = open_tcp_link(o);
            const int size = 4096;
            if (opened) ::setsockopt(opened->link->fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            return opened;
        };
        auto client = ClientTesting::create(peer_options(peer.port()), REQUEST_QUEUE_CAPACITY, small_buffers);
        ASSERT_TRUE(client);
        if (keep) client->keep_unwritten();
        ASSERT_TRUE(std::holds_alternative<Connected>(client->next_event()));
        const std::string payload(1000, 'p');
        std::size_t queued = 0, written = 0;
        // Until the link has stopped taking anything: three rounds in a row with nothing written.
        for (int round = 0, idle = 0; round < 200 && idle < 3 && client->unwritten_bytes() < 64 * 1024; ++round) {
            while (client->has_room()) {
                ASSERT_TRUE(client->queue_publish("t", payload, 0));
                ++queued;
            }
            const Event event = client->next_event(Clock::now() + 5ms);
            const auto* sent = std::get_if<PublishWritten>(&event);
            if (sent) written += sent->count;
            idle = sent || client->unwritten_bytes() <= payload.size() ? 0 : idle + 1;
        }
        ASSERT_GT(client->unwritten_bytes(), payload.size()) << "the link took everything";
        const std::size_t left = client->unfinished().size();
        if (keep) {
            EXPECT_EQ(left, queued - written);
        } else {
            EXPECT_LT(left, queued - written);
        }
        done = true;
    }
}

// A publish or subscription over the packet limit is refused as it is queued, as a value: nothing of it
// goes out, and the connection, with what was queued around it, goes on.
TEST(MqttSession, AnOversizedRequestIsRefusedAsItIsQueuedAndTheConnectionGoesOn) {
    std::string after_connect;
    {
        ScriptedPeer peer([&after_connect](PeerLink& link) {
            link.read_packet();
            link.send(CONNACK_OK);
            after_connect = link.read_packet();
            link.send(std::string("\x40\x02\x00\x01", 4));
            after_connect += link.read_packet();
        });
        Options options = peer_options(peer.port());
        options.max_packet_size = 100;
        auto client = Client::create(options);
        ASSERT_TRUE(client);
        // 1 + 1 + 2 + 1 + 2 + 94 = 101 bytes for the PUBLISH; the SUBSCRIBE: 1 + 1 + 2 + 2 + 95 + 1 = 102.
        const auto too_large = client->queue_publish("t", std::string(94, 'x'), 1);
        ASSERT_FALSE(too_large);
        EXPECT_EQ(too_large.error(), (Error{SendOversize{101, 100}}));
        const auto filter = client->queue_subscribe(std::string(95, 'f'));
        ASSERT_FALSE(filter);
        EXPECT_EQ(filter.error(), (Error{SendOversize{102, 100}}));
        ASSERT_TRUE(client->queue_publish("t", std::string(93, 'x'), 1));
        EXPECT_TRUE(std::holds_alternative<Connected>(client->next_event(Clock::now() + 5s)));
        const Event acked = client->next_event(Clock::now() + 5s);
        ASSERT_TRUE(std::holds_alternative<PublishAcked>(acked)) << lost_text(acked);
        EXPECT_EQ(std::get<PublishAcked>(acked).sequence, 0u);
        client->request_disconnect();
    }
    EXPECT_EQ(after_connect, "\x32\x62\x00\x01t\x00\x01"s + std::string(93, 'x') + "\xe0\x00"s);
}

namespace {

volatile std::sig_atomic_t stop_noted = 0;

extern "C" void note_stop(int) { stop_noted = 1; }

}  // namespace

// A wait that Options::stop_waiting stops ends the pull with TimedOut whatever its deadline, when a signal
// cuts the wait short and when the stop was noted before it. The connection stays as it was: a message
// still arrives, and the DISCONNECT goes out.
TEST(MqttSession, AStoppedWaitEndsThePullAndTheConnectionStays) {
    std::string disconnect;
    struct sigaction was {};
    struct sigaction action {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &was), 0);
    stop_noted = 0;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            link.send(CONNACK_OK);
            // Late: only a stop ends the pulls before it.
            std::this_thread::sleep_for(1500ms);
            link.send("\x30\x04\x00\x01tm"s);
            disconnect = link.read_packet();
        });
        Options options = peer_options(peer.port());
        options.stop_waiting = [] { return stop_noted != 0; };
        auto client = Client::create(options);
        ASSERT_TRUE(client);
        ASSERT_TRUE(std::holds_alternative<Connected>(client->next_event()));
        const pthread_t waiting = ::pthread_self();
        std::thread signaller([waiting] {
            std::this_thread::sleep_for(100ms);
            ::pthread_kill(waiting, SIGUSR1);
        });
        const Event cut = client->next_event();
        signaller.join();
        EXPECT_TRUE(std::holds_alternative<TimedOut>(cut)) << lost_text(cut);
        EXPECT_TRUE(std::holds_alternative<TimedOut>(client->next_event()));
        stop_noted = 0;
        const Event message = client->next_event();
        ASSERT_TRUE(std::holds_alternative<Message>(message)) << lost_text(message);
        EXPECT_EQ(std::get<Message>(message).payload, "m");
        client->request_disconnect();
        // Ends once the peer, which has what it waited for, closes.
        client->await_close(Clock::now() + 5s);
    }
    ::sigaction(SIGUSR1, &was, nullptr);
    EXPECT_EQ(disconnect, "\xe0\x00"s);
}

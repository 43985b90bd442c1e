#include "sandbox/exchange.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <thread>
#include <unordered_map>
#include <unistd.h>
#include <variant>
#include <vector>

#include "mqtt/packets.h"
#include "sandbox/backoff.h"
#include "sandbox/mqtt_text.h"
#include "sandbox/topic_mapping.h"

namespace {

namespace mqtt = zarvo::mqtt;

static_assert(SANDBOX_MAX_PACKET_SIZE <= mqtt::RECEIVE_BUFFER_SIZE);

using Clock = std::chrono::steady_clock;

// The one place a lost connection becomes the application's error: every event pulled passes here.
Result<void, MqttError> still_connected(const mqtt::Event& event) {
    if (const auto* lost = std::get_if<mqtt::ConnectionLost>(&event)) return unexpected(MqttError::from(lost->error));
    return {};
}

// The stream ended without a lost connection, which only a disconnect asked for does: the message is not
// complete all the same.
MqttError ended_early() { return MqttError::from(mqtt::PeerClosed{mqtt::LinkPhase::AfterConnAck}); }

// Pulls events until the one message queued is complete: its PUBACK (QoS 1), its PUBCOMP (QoS 2), or
// written whole (QoS 0).
Result<void, MqttError> await_completion(mqtt::Client& client, std::uint8_t qos) {
    for (;;) {
        const mqtt::Event event = client.next_event();
        TRY(still_connected(event));
        if (qos > 0 && std::holds_alternative<mqtt::PublishAcked>(event)) return {};
        if (qos == 0 && std::holds_alternative<mqtt::PublishWritten>(event)) return {};
        if (std::holds_alternative<mqtt::Ended>(event)) return unexpected(ended_early());
    }
}

Result<mqtt::Client, MqttError> client_for(const MqttOptions& options,
                                           std::size_t queue_capacity = mqtt::REQUEST_QUEUE_CAPACITY) {
    auto client = mqtt::Client::create(options, queue_capacity);
    if (!client) return unexpected(MqttError::from(client.error()));
    return std::move(client).value();
}

Result<mqtt::Client, MqttError> queued_publish(const MqttOptions& options, std::string_view topic,
                                               std::string_view payload, const Delivery& delivery) {
    TRY_ASSIGN(client, client_for(options));
    if (auto queued = client.queue_publish(topic, payload, delivery.qos, delivery.retain); !queued) {
        return unexpected(MqttError::from(queued.error()));
    }
    return client;
}

// How long a stream waits on its source at most before it looks at the acknowledgements that came; never
// past the time the client must be pulled again, which keeps the connection alive.
constexpr std::chrono::milliseconds IDLE_SOURCE_WAIT = IDLE_STREAM_WAKE;
// How long a stream with messages in flight but none queued waits for acknowledgements before it asks
// its source again.
constexpr std::chrono::milliseconds BUSY_ACK_WAIT{5};

// The parser caps the interval at the largest u64; sleep_for takes a signed count.
void pause_for(std::uint64_t interval_ms) {
    const std::uint64_t longest = std::numeric_limits<std::chrono::milliseconds::rep>::max();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(interval_ms, longest)));
}

// The time between two messages at a pace; zero when unpaced or faster than the clock can tell.
Clock::duration period_of(std::optional<double> messages_per_s) {
    if (!messages_per_s || !(*messages_per_s > 0.0)) return Clock::duration::zero();
    const double seconds = 1.0 / *messages_per_s;
    // A pace slower than a message a century is no pace anyone waits for; the cast stays in range.
    const double capped = std::min(seconds, 100.0 * 366 * 24 * 3600);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
}

// Different in every process, so that clients dropped together spread out again.
std::uint64_t backoff_seed() {
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32);
}

// The lines of a source, published over one connection, or with reconnection over as many as it takes.
//
// Sending again after a lost connection follows MQTT 3.1.1 §4.4: every message not yet acknowledged goes
// again, in its order. Where the broker kept the session (clean session off, and the CONNACK says so), a
// message goes again under its packet id: the PUBLISH with DUP set, or, for a QoS 2 message whose PUBREC
// came, only the PUBREL, so the broker completes the exchange it holds and delivers the message once.
// Otherwise the broker kept nothing of the old connection: they are new PUBLISHes with new packet ids,
// DUP telling those that went out before that they may have been seen. A QoS 1 message whose PUBACK was
// lost then arrives twice, as may a QoS 2 one whose PUBREL reached the broker before the cut.
class LineStream {
public:
    LineStream(const MqttOptions& options, std::string_view topic, const LineSource& source, const Delivery& delivery,
               Clock::duration period, const ReconnectNotice& reconnect, const StreamWatch& watch)
        : options_(options),
          topic_(topic),
          source_(source),
          delivery_(delivery),
          period_(period),
          reconnect_(reconnect),
          watch_(watch) {}

    // Until the source has ended and every line taken is complete.
    Result<std::uint64_t, StreamError> run() {
        Backoff backoff(backoff_seed());
        for (;;) {
            // Room for a full window behind the one in flight: the source is read ahead while
            // acknowledgements come.
            auto client = client_for(options_, mqtt::IN_FLIGHT_WINDOW);
            if (!client) return unexpected(failed(std::move(client).error()));
            client_ = &*client;
            connected_ = false;
            lost_.reset();
            sequence_ = 0;
            if (auto over = one_connection(); !over) return unexpected(failed(std::move(over).error()));
            if (!lost_ || stopping()) break;
            carry_over(client_->unfinished());
            if (connected_) backoff.reset();
            const auto delay = backoff.next();
            reconnect_(delay, MqttError::from(*lost_));
            wait_to_reconnect(delay);
            if (stopping()) break;
        }
        if (source_error_) return unexpected(StreamError{std::move(*source_error_), completed_});
        return completed_;
    }

private:
    struct Pending {
        std::uint64_t sequence;
        std::string line;
    };
    struct Resend {
        std::string line;
        mqtt::Unfinished unfinished;  // how far the lost connection took it (QoS 1 and 2)
    };

    // Whatever the lost connection did not complete goes again, ahead of the lines not sent yet.
    void carry_over(const std::vector<mqtt::Unfinished>& unfinished) {
        std::deque<Resend> again;
        for (Pending& pending : pending_) {
            const auto found = std::find_if(unfinished.begin(), unfinished.end(), [&](const mqtt::Unfinished& left) {
                return left.sequence == pending.sequence;
            });
            again.push_back({std::move(pending.line), found != unfinished.end() ? *found : mqtt::Unfinished{}});
        }
        pending_.clear();
        for (Resend& queued : resend_) again.push_back(std::move(queued));
        resend_ = std::move(again);
    }

    // The count is known once the broker has taken a connection; before that no line was sent.
    StreamError failed(MqttError error) const {
        return StreamError{std::move(error), ever_connected_ ? std::optional<std::uint64_t>(completed_) : std::nullopt};
    }

    // A lost connection worth another is no error: `lost_` says why.
    Result<bool, MqttError> up(const mqtt::Event& event) {
        if (const auto* gone = std::get_if<mqtt::ConnectionLost>(&event);
            gone && reconnect_ && worth_reconnecting(gone->error)) {
            lost_ = gone->error;
            return false;
        }
        TRY(still_connected(event));
        return true;
    }

    bool done() const { return source_ended_ && !ahead_ && resend_.empty() && completed_ == taken_; }

    // Whether the watcher asked the stream to stop; from the first time it does, nothing more is read,
    // nothing sent again, and what is in flight has until stop_deadline_.
    bool stopping() {
        if (stop_deadline_) return true;
        if (!watch_.stop || !watch_.stop()) return false;
        stop_deadline_ = Clock::now() + STREAM_STOP_GRACE;
        source_ended_ = true;
        taken_ -= resend_.size();
        resend_.clear();
        ahead_.reset();
        return true;
    }

    void tell_progress() const {
        if (watch_.progress) watch_.progress(StreamCounts{taken_, completed_});
    }

    // A watched stream wakes often enough to be told to stop and to show its progress.
    std::optional<Clock::time_point> watched(std::optional<Clock::time_point> deadline) const {
        if (!watch_.stop && !watch_.progress) return deadline;
        Clock::time_point wake = Clock::now() + IDLE_STREAM_WAKE;
        if (stop_deadline_) wake = std::min(wake, *stop_deadline_);
        return deadline ? std::min(*deadline, wake) : wake;
    }

    // The wait before the next connection, cut short by a stop.
    void wait_to_reconnect(Clock::duration delay) {
        const Clock::time_point until = Clock::now() + delay;
        while (!stopping()) {
            const Clock::time_point now = Clock::now();
            if (now >= until) return;
            const Clock::duration slice =
                watch_.stop ? std::chrono::duration_cast<Clock::duration>(IDLE_STREAM_WAKE) : until - now;
            std::this_thread::sleep_for(std::min(slice, until - now));
        }
    }

    Result<void, MqttError> one_connection() {
        // Connected before the first line is read: a broker that cannot be reached costs no input.
        for (;;) {
            if (stopping()) return {};
            const mqtt::Event event = client_->next_event(watched(std::nullopt));
            TRY_ASSIGN(still, up(event));
            if (!still) return {};
            if (const auto* connected = std::get_if<mqtt::Connected>(&event)) {
                resumed_ = connected->session_present && !options_.clean_session;
                break;
            }
            if (std::holds_alternative<mqtt::Ended>(event)) return unexpected(ended_early());
        }
        connected_ = true;
        ever_connected_ = true;
        while (!done()) {
            if (stopping() && Clock::now() >= *stop_deadline_) break;
            TRY(take_lines());
            tell_progress();
            if (done()) break;
            const mqtt::Event event = client_->next_event(watched(next_deadline()));
            TRY_ASSIGN(still, up(event));
            if (!still) return {};
            count(event);
        }
        tell_progress();
        client_->request_disconnect();
        return {};
    }

    // Queues lines while the client has room and their turn has come. The next line is read ahead of its
    // turn, so the end of the input is seen as it comes, not a period later. A stream with nothing in flight,
    // or waiting for a turn with no line ahead, blocks on its source, once per round.
    Result<void, MqttError> take_lines() {
        bool waited = false;
        while (client_->has_room() && !stopping()) {
            if (!resend_.empty()) {
                if (!turn_has_come()) break;
                TRY(send_again(resend_.front()));
                resend_.pop_front();
                continue;
            }
            if (ahead_) {
                if (!turn_has_come()) break;
                TRY(take(*ahead_));
                ahead_.reset();
                continue;
            }
            if (source_ended_) break;
            const bool wait = !waited && (!turn_has_come() || completed_ == taken_);
            waited = waited || wait;
            TRY_ASSIGN(more, take_line(wait ? source_wait() : std::chrono::milliseconds(0)));
            if (!more) break;
        }
        return {};
    }

    Result<void, MqttError> take(std::string_view line) {
        auto taken = client_->queue_publish(topic_, line, delivery_.qos, delivery_.retain);
        // The client refuses a line over the packet limit as it is queued: it ends the source, and the
        // lines before it still go out.
        if (!taken && std::holds_alternative<mqtt::SendOversize>(taken.error())) {
            end_source(MqttError::from(taken.error()));
            return {};
        }
        TRY(queued(std::move(taken), line));
        ++taken_;
        return {};
    }

    // As long as nothing else needs the stream: the acknowledgements looked at now and then, the client
    // pulled in time for its pings, a watched stream woken as often as promised.
    std::chrono::milliseconds source_wait() const {
        const Clock::time_point now = Clock::now();
        Clock::time_point until = now + IDLE_SOURCE_WAIT;
        if (const auto due = client_->pull_by()) until = std::min(until, *due);
        if (until <= now) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(until - now);
    }

    // One line queued, or kept until its turn (true), or none for now or ever (false). A line that cannot
    // be sent ends the source, but the lines before it still go out.
    Result<bool, MqttError> take_line(std::chrono::milliseconds wait) {
        auto next = source_(wait);
        if (!next) return end_source(std::move(next).error());
        if (next->kind == SourcedLine::Kind::NotYet) return false;
        if (next->kind == SourcedLine::Kind::End) return end_source(std::nullopt);
        if (!turn_has_come()) {
            ahead_.emplace(next->line);
            return true;
        }
        TRY(take(next->line));
        return true;
    }

    Result<void, MqttError> send_again(const Resend& resend) {
        const mqtt::Unfinished& left = resend.unfinished;
        // In a resumed session under its packet id; in a new one under a new id, DUP only on what went out before.
        auto taken = resumed_ && left.packet_id != 0 && delivery_.qos > 0
                         ? client_->queue_resend(topic_, resend.line, delivery_.qos, delivery_.retain, left)
                         : client_->queue_publish(topic_, resend.line, delivery_.qos, delivery_.retain,
                                                  left.packet_id != 0);
        return queued(std::move(taken), resend.line);
    }

    Result<void, MqttError> queued(Result<void, mqtt::Error> taken, std::string_view line) {
        if (!taken) return unexpected(MqttError::from(taken.error()));
        // Kept until complete only where a new connection may have to send it again.
        if (reconnect_) pending_.push_back({sequence_, std::string(line)});
        ++sequence_;
        schedule_next();
        return {};
    }

    bool end_source(std::optional<MqttError> error) {
        source_ended_ = true;
        source_error_ = std::move(error);
        return false;
    }

    bool turn_has_come() const { return !next_turn_ || Clock::now() >= *next_turn_; }

    // Turns follow each other a period apart, late ones included, so the pace does not drift; after a
    // pause longer than a period the source was idle, and the next turn counts from now, not in a burst.
    void schedule_next() {
        if (period_ == Clock::duration::zero()) return;
        const Clock::time_point now = Clock::now();
        const Clock::time_point base = next_turn_ && *next_turn_ + period_ > now ? *next_turn_ : now;
        next_turn_ = base + period_;
    }

    // A full client waits for acknowledgements, as does one whose source has ended with nothing left
    // to send; otherwise the source gets asked again soon.
    std::optional<Clock::time_point> next_deadline() const {
        if (!client_->has_room()) return std::nullopt;
        // A line ready and not its turn: the client waits in its poll until it is, serving
        // acknowledgements and pings.
        if (!resend_.empty() || ahead_) return turn_has_come() ? Clock::now() : *next_turn_;
        if (source_ended_) return std::nullopt;
        return Clock::now() + (completed_ == taken_ ? std::chrono::milliseconds(0) : BUSY_ACK_WAIT);
    }

    void count(const mqtt::Event& event) {
        if (const auto* acked = std::get_if<mqtt::PublishAcked>(&event)) {
            ++completed_;
            const auto found = std::find_if(pending_.begin(), pending_.end(), [acked](const Pending& pending) {
                return pending.sequence == acked->sequence;
            });
            if (found != pending_.end()) pending_.erase(found);
        }
        if (const auto* written = std::get_if<mqtt::PublishWritten>(&event)) {
            completed_ += written->count;
            // QoS 0 messages are written in their order.
            pending_.erase(pending_.begin(),
                           pending_.begin() + static_cast<std::ptrdiff_t>(std::min(written->count, pending_.size())));
        }
    }

    const MqttOptions& options_;
    std::string_view topic_;
    const LineSource& source_;
    const Delivery& delivery_;
    const Clock::duration period_;  // zero: unpaced
    const ReconnectNotice& reconnect_;
    const StreamWatch& watch_;
    std::optional<Clock::time_point> stop_deadline_;
    mqtt::Client* client_ = nullptr;
    std::optional<Clock::time_point> next_turn_;
    // The next line from the source, read before its turn and not yet queued.
    std::optional<std::string> ahead_;
    // Lines taken from the source, and of them complete (acknowledged, or written for QoS 0).
    std::uint64_t taken_ = 0;
    std::uint64_t completed_ = 0;
    // Per connection: the next publish's sequence, and the lines queued and not complete.
    std::uint64_t sequence_ = 0;
    std::deque<Pending> pending_;
    // Lines a lost connection did not complete, to be sent first on the next.
    std::deque<Resend> resend_;
    bool connected_ = false;
    // The broker kept the session of the connection before: resent messages keep their packet ids.
    bool resumed_ = false;
    bool ever_connected_ = false;
    std::optional<mqtt::Error> lost_;
    bool source_ended_ = false;
    std::optional<MqttError> source_error_;
};

// The retained messages a subscription clears: queued on its connection as there is room, and counted
// until each is acknowledged. A new connection starts over: the broker sends again what was not cleared.
class RetainedClearing {
public:
    explicit RetainedClearing(std::optional<std::string> at_or_below) : at_or_below_(std::move(at_or_below)) {}

    void restart() {
        waiting_.clear();
        taken_ = 0;
        queued_ = 0;
        acknowledged_ = 0;
    }
    // The echoes of clears sent before come only to a session the broker kept.
    void connected(bool session_present) {
        if (!session_present) owed_echoes_.clear();
    }
    // Takes a retained message to clear, if it is one; an empty one is a deletion already.
    void take(const mqtt::Message& message) {
        if (!at_or_below_ || !message.retain || message.payload.empty()) return;
        if (!is_at_or_below(message.topic, *at_or_below_)) return;
        waiting_.emplace_back(message.topic);
        ++taken_;
    }
    // Whether this is the empty live message the broker sends back for a clear of ours: one for each clear,
    // so an empty message someone else sends to the same topic is still handed on.
    bool take_echo(const mqtt::Message& message) {
        if (message.retain || !message.payload.empty() || owed_echoes_.empty()) return false;
        const auto owed = owed_echoes_.find(std::string(message.topic));
        if (owed == owed_echoes_.end()) return false;
        if (--owed->second == 0) owed_echoes_.erase(owed);
        return true;
    }
    Result<void, MqttError> queue(mqtt::Client& client) {
        while (!waiting_.empty() && client.has_room()) {
            if (auto queued = client.queue_publish(waiting_.front(), "", 1, true); !queued) {
                return unexpected(MqttError::from(queued.error()));
            }
            ++owed_echoes_[std::move(waiting_.front())];
            waiting_.pop_front();
            ++queued_;
        }
        return {};
    }
    void acknowledged() { ++acknowledged_; }
    bool done() const { return waiting_.empty() && acknowledged_ == queued_; }
    // Of the retained messages taken on this connection, those cleared.
    std::uint64_t taken() const { return taken_; }
    std::uint64_t cleared() const { return acknowledged_; }

private:
    std::optional<std::string> at_or_below_;
    std::deque<std::string> waiting_;
    std::unordered_map<std::string, std::uint32_t> owed_echoes_;
    std::uint64_t taken_ = 0;
    std::uint64_t queued_ = 0;
    std::uint64_t acknowledged_ = 0;
};

// One subscription's messages, handed to the sink until the count or the wait ends it. With reconnection
// it outlives its connections: the count and the wait go on from one to the next.
//
// With a flush, a message is acknowledged only once the flush after it has written its line: a process
// ended by a signal, or by a reader that went away, leaves unacknowledged what it never wrote, and a
// broker that keeps the session sends those again.
class Subscription {
public:
    // Messages pulled at most before they are done with, whatever became of their lines.
    static constexpr std::size_t MOST_UNDONE = 4096;

    Subscription(std::string_view filter, std::optional<std::uint32_t> count, const MessageSink& sink,
                 std::optional<std::uint64_t> wait_ms, const SinkFlush& flush, bool reconnecting,
                 const RetainedHandling& retained)
        : filter_(filter),
          count_(count),
          sink_(sink),
          wait_ms_(wait_ms),
          flush_(flush),
          reconnecting_(reconnecting),
          keep_(retained.keep),
          clearing_(retained.clear_at_or_below),
          // The wait bounds the whole run, from before the connection to the end.
          deadline_(wait_ms ? wait_end(*wait_ms) : std::nullopt) {}

    // Over one connection: done, an error, or a lost connection worth another (lost() then says why).
    Result<void, MqttError> run(mqtt::Client& client) {
        client_ = &client;
        lost_.reset();
        connected_ = false;
        clearing_.restart();
        // The retained messages' time is this connection's own.
        grace_deadline_.reset();
        if (flush_) client.acknowledge_when_done();
        for (bool done = false; !done;) {
            TRY(clearing_.queue(client));
            const mqtt::Event event = next();
            TRY(flush_unless_message(event));
            if (const auto* gone = std::get_if<mqtt::ConnectionLost>(&event);
                gone && reconnecting_ && worth_reconnecting(gone->error)) {
                lost_ = gone->error;
                last_lost_ = MqttError::from(gone->error);
                return {};
            }
            TRY(still_connected(event));
            TRY_ASSIGN(finished, handle(event));
            done = finished;
        }
        TRY(flush_pending());
        return finish_clearing();
    }

    const std::optional<mqtt::Error>& lost() const { return lost_; }
    // Whether the broker accepted the last connection.
    bool was_connected() const { return connected_; }
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    // The wait ran out between connections: before any subscription was acknowledged, the connections'
    // failure is the cause.
    Result<void, MqttError> expired() {
        if (!subscribed_ && last_lost_) return unexpected(MqttError::ended_reconnecting(*wait_ms_, *last_lost_));
        TRY(timed_out());
        return {};
    }

private:
    // Messages pulled and not done with: until then, pulls take only what has arrived. A pull that would
    // have waited writes them out and acknowledges them first, and then may wait.
    mqtt::Event next() {
        // A broker that sends messages we skip faster than we pull them would pile up what we owe it.
        if (undone_ >= MOST_UNDONE) {
            if (auto flushed = flush_pending(); !flushed) {
                flush_error_ = std::move(flushed).error();
                return mqtt::TimedOut{};
            }
        }
        if (!unflushed_ && undone_ == 0) return client_->next_event(wait_deadline());
        mqtt::Event event = client_->next_ready_event();
        if (!std::holds_alternative<mqtt::TimedOut>(event)) return event;
        if (auto flushed = flush_pending(); !flushed) {
            flush_error_ = std::move(flushed).error();
            return event;
        }
        return client_->next_event(wait_deadline());
    }

    std::optional<Clock::time_point> wait_deadline() const {
        if (!grace_deadline_) return deadline_;
        return deadline_ ? std::min(*deadline_, *grace_deadline_) : grace_deadline_;
    }

    // The clears still unacknowledged when the subscription is done: what arrives meanwhile is past its end,
    // neither handed on nor acknowledged; the wait bounds this too.
    Result<void, MqttError> finish_clearing() {
        if (clearing_.done()) return {};
        client_->decline_messages();
        while (!clearing_.done()) {
            if (deadline_ && Clock::now() >= *deadline_) {
                client_->request_disconnect();
                return unexpected(MqttError::uncleared(clearing_.cleared(), clearing_.taken(), *wait_ms_));
            }
            TRY(clearing_.queue(*client_));
            const mqtt::Event event = client_->next_event(deadline_);
            TRY(still_connected(event));
            if (std::holds_alternative<mqtt::PublishAcked>(event)) clearing_.acknowledged();
            if (std::holds_alternative<mqtt::Ended>(event)) return unexpected(ended_early());
        }
        return {};
    }

    // Any event but a message writes out the messages gathered before it.
    Result<void, MqttError> flush_unless_message(const mqtt::Event& event) {
        if (flush_error_) return unexpected(std::move(*flush_error_));
        if (std::holds_alternative<mqtt::Message>(event)) return {};
        return flush_pending();
    }

    // Whether the subscription is done.
    Result<bool, MqttError> handle(const mqtt::Event& event) {
        if (std::holds_alternative<mqtt::Ended>(event)) return true;
        if (std::holds_alternative<mqtt::TimedOut>(event)) return timed_out();
        if (const auto* connected = std::get_if<mqtt::Connected>(&event)) {
            connected_ = true;
            clearing_.connected(connected->session_present);
        }
        if (std::holds_alternative<mqtt::Subscribed>(event)) return subscribed();
        if (std::holds_alternative<mqtt::SubscriptionRefused>(event)) return refused();
        if (std::holds_alternative<mqtt::PublishAcked>(event)) clearing_.acknowledged();
        const auto* message = std::get_if<mqtt::Message>(&event);
        if (!message) return false;
        if (flush_) ++undone_;
        if (clearing_.take_echo(*message)) return false;
        clearing_.take(*message);
        if (keep_ == RetainedHandling::Keep::Skip && message->retain) return false;
        if (keep_ == RetainedHandling::Keep::Only && !message->retain) {
            // Not taken: a broker that keeps the session sends it again to the next run.
            client_->decline_last_message();
            return true;
        }
        TRY(sink_(*message));
        unflushed_ = static_cast<bool>(flush_);
        ++received_;
        // After the sink: time spent writing out a full batch is not time without retained messages.
        if (keep_ == RetainedHandling::Keep::Only) restart_quiet();
        return count_ && received_ >= *count_;
    }

    Result<bool, MqttError> subscribed() {
        subscribed_ = true;
        if (keep_ == RetainedHandling::Keep::Only) grace_deadline_ = Clock::now() + RETAINED_GRACE;
        return false;
    }

    // Retained messages end once none has come for RETAINED_GRACE while the subscriber could take one.
    void restart_quiet() {
        if (grace_deadline_) grace_deadline_ = Clock::now() + RETAINED_GRACE;
    }

    // The wait ended: done without a count, an error with one. The retained messages' time ending is a
    // quiet end, with a count or without.
    Result<bool, MqttError> timed_out() {
        if (grace_deadline_ && Clock::now() >= *grace_deadline_) return true;
        client_->request_disconnect();
        // Nothing could have arrived: that is no quiet end.
        if (!subscribed_ && !connected_) return unexpected(MqttError::unaccepted_connection(*wait_ms_, last_lost_));
        if (!subscribed_) return unexpected(MqttError::unacknowledged_subscription(*wait_ms_));
        // A count of 0 stops after the first message, so one is what it waits for.
        if (count_) return unexpected(MqttError::incomplete(received_, std::max(*count_, 1U), *wait_ms_));
        return true;
    }

    Result<bool, MqttError> refused() {
        // Nothing would ever arrive: waiting on would leave the user without a word.
        client_->request_disconnect();
        return unexpected(MqttError::subscription_refused(std::string(filter_)));
    }

    // Writes out the lines gathered, then acknowledges every message pulled so far.
    Result<void, MqttError> flush_pending() {
        if (unflushed_) {
            unflushed_ = false;
            TRY(flush_());
            restart_quiet();
        }
        if (undone_ > 0) {
            undone_ = 0;
            client_->messages_done();
        }
        return {};
    }

    mqtt::Client* client_ = nullptr;
    std::string_view filter_;
    std::optional<std::uint32_t> count_;
    const MessageSink& sink_;
    std::optional<std::uint64_t> wait_ms_;
    const SinkFlush& flush_;
    const bool reconnecting_;
    RetainedHandling::Keep keep_;
    RetainedClearing clearing_;
    std::optional<Clock::time_point> deadline_;
    std::optional<Clock::time_point> grace_deadline_;
    std::uint64_t received_ = 0;
    bool subscribed_ = false;
    bool connected_ = false;
    // Lines gathered and not written; messages pulled and not acknowledged.
    bool unflushed_ = false;
    std::size_t undone_ = 0;
    std::optional<MqttError> flush_error_;
    std::optional<mqtt::Error> lost_;
    // Why the last lost connection was lost, kept across connections.
    std::optional<MqttError> last_lost_;
};

}  // namespace

Result<void, MqttError> publish(const MqttOptions& options, std::string_view topic, std::string_view payload,
                                const Delivery& delivery) {
    TRY_ASSIGN(client, queued_publish(options, topic, payload, delivery));
    TRY(await_completion(client, delivery.qos));
    client.request_disconnect();
    return {};
}

MqttError publish_loop(const MqttOptions& options, std::string_view topic, std::string_view payload,
                       std::uint64_t interval_ms, const PublishedSink& published, const Delivery& delivery) {
    for (;;) {
        auto client = queued_publish(options, topic, payload, delivery);
        if (!client) return std::move(client).error();
        if (auto done = await_completion(*client, delivery.qos); !done) return std::move(done).error();
        // The DISCONNECT goes out now: an idle connection through a pause longer than the keep-alive
        // allowance would be dropped by the broker. It is released just before the next one.
        client->request_disconnect();
        if (auto told = published(); !told) return std::move(told).error();
        pause_for(interval_ms);
    }
}

Result<std::uint64_t, StreamError> publish_stream(const MqttOptions& options, std::string_view topic,
                                                  const LineSource& source, const Delivery& delivery,
                                                  std::optional<double> messages_per_s,
                                                  const ReconnectNotice& reconnect, const StreamWatch& watch) {
    // Refused as a single message is, before a connection is made.
    if (!mqtt::Client::can_publish_to(topic)) {
        return unexpected(StreamError{MqttError::from(mqtt::RequestRefused{}), std::nullopt});
    }
    return LineStream(options, topic, source, delivery, period_of(messages_per_s), reconnect, watch).run();
}

// A wait too long for the clock is no end at all.
std::optional<std::chrono::steady_clock::time_point> wait_end(std::uint64_t wait_ms) {
    constexpr std::uint64_t century_ms = 100ULL * 366 * 24 * 3600 * 1000;
    if (wait_ms > century_ms) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(wait_ms);
}

bool worth_reconnecting(const mqtt::Error& error) {
    if (const auto* refused = std::get_if<mqtt::ConnectRefused>(&error)) {
        constexpr std::uint8_t server_unavailable = 3;
        return refused->return_code == server_unavailable;
    }
    return std::holds_alternative<mqtt::IoFailed>(error) || std::holds_alternative<mqtt::PeerClosed>(error) ||
           std::holds_alternative<mqtt::ConnectTimedOut>(error) || std::holds_alternative<mqtt::WriteStalled>(error) ||
           std::holds_alternative<mqtt::PingUnanswered>(error) || std::holds_alternative<mqtt::AckOverdue>(error);
}

Result<void, MqttError> subscribe(const MqttOptions& options, std::string_view filter,
                                  std::optional<std::uint32_t> count, const MessageSink& sink, std::uint8_t qos,
                                  std::optional<std::uint64_t> wait_ms, const SinkFlush& flush,
                                  const ReconnectNotice& reconnect, const RetainedHandling& retained) {
    Subscription subscription(filter, count, sink, wait_ms, flush, static_cast<bool>(reconnect), retained);
    Backoff backoff(backoff_seed());
    // QoS 2 messages handed on and not released: a kept session may bring them again.
    std::vector<std::uint16_t> unreleased;
    for (;;) {
        TRY_ASSIGN(client, client_for(options));
        client.resume_unreleased(std::move(unreleased));
        if (auto queued = client.queue_subscribe(filter, qos); !queued) {
            return unexpected(MqttError::from(queued.error()));
        }
        TRY(subscription.run(client));
        if (const auto& lost = subscription.lost()) {
            unreleased = client.unreleased();
            if (subscription.was_connected()) backoff.reset();
            const auto delay = backoff.next();
            const auto deadline = subscription.deadline();
            if (deadline && Clock::now() + delay >= *deadline) {
                std::this_thread::sleep_until(*deadline);
                return subscription.expired();
            }
            reconnect(delay, MqttError::from(*lost));
            std::this_thread::sleep_for(delay);
            continue;
        }
        // A QoS 2 message handed on is complete for us, but the broker still owes its PUBREL: answer it
        // before leaving. Anything else that arrives meanwhile is past the count and not handed on; the
        // PUBCOMP goes out with the DISCONNECT at the latest.
        (void)client.await_releases(subscription.deadline());
        client.request_disconnect();
        return {};
    }
}

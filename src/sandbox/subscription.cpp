#include "sandbox/subscription.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "sandbox/client_events.h"
#include "sandbox/exchange_time.h"
#include "sandbox/retained_clearing.h"

namespace zarvo {

namespace {

namespace mqtt = zarvo::mqtt;
using Clock = std::chrono::steady_clock;

// What a subscription has pulled and not done with: the lines its sink gathered and not written, the
// messages not acknowledged. With a flush, a message is acknowledged only once the flush after it has
// written its line: a process ended by a signal, or by a reader that went away, leaves unacknowledged what
// it never wrote, and a broker that keeps the session sends those again.
class Gathered {
public:
    // Messages pulled at most before they are done with, whatever became of their lines.
    static constexpr std::size_t MOST_UNDONE = 4096;

    explicit Gathered(const SinkFlush& flush) : flush_(flush) {}

    bool acknowledges_when_done() const { return static_cast<bool>(flush_); }
    void pulled() {
        if (flush_) ++undone_;
    }
    void handed_on() { unflushed_ = static_cast<bool>(flush_); }
    bool holds_nothing() const { return !unflushed_ && undone_ == 0; }
    // A broker that sends messages we skip faster than we pull them would pile up what we owe it.
    bool holds_too_many() const { return undone_ >= MOST_UNDONE; }
    // Writes out the lines gathered, then acknowledges every message pulled so far; whether it wrote.
    Result<bool, ExchangeError> flush(mqtt::Client& client) {
        const bool wrote = unflushed_;
        if (unflushed_) {
            unflushed_ = false;
            ZARVO_TRY(flush_());
        }
        if (undone_ > 0) {
            undone_ = 0;
            client.messages_done();
        }
        return wrote;
    }

private:
    const SinkFlush& flush_;
    bool unflushed_ = false;
    std::size_t undone_ = 0;
};

// How long a subscription that ends waits for the broker to close the connection after its DISCONNECT;
// once its wait has ended, the shorter bound.
constexpr std::chrono::milliseconds DISCONNECT_LINGER{500};
constexpr std::chrono::milliseconds CLOSE_AFTER_WAIT{400};

// One subscription's messages, handed to the sink until the count or the wait ends it. With reconnection
// it outlives its connections: the count and the wait go on from one to the next.
class Subscription final : public OverConnections {
public:
    Subscription(const mqtt::Options& options, const SubscribeRequest& request, Reconnection& reconnection)
        : options_(options),
          time_(options),
          request_(request),
          reconnection_(reconnection),
          clearing_(request.retained.clear_at_or_below),
          gathered_(request.flush),
          // The wait bounds the whole run, from before the connection to the end.
          deadline_(request.wait_ms ? wait_end(*request.wait_ms, time_.now()) : std::nullopt) {}

    Result<mqtt::Client, ExchangeError> connect() override {
        ZARVO_TRY_ASSIGN(client, client_for(options_));
        // QoS 2 messages handed on and not released: a kept session may bring them again.
        client.resume_unreleased(std::move(unreleased_));
        if (auto queued = client.queue_subscribe(request_.filter, request_.qos, request_.options); !queued) {
            return unexpected(ExchangeError::from(queued.error()));
        }
        return client;
    }

    // Over one connection: done, an error, or a lost connection worth another. A reader gone, or a stop
    // cutting a write short, still ends the session with a DISCONNECT: no will, and what was written
    // acknowledged.
    Result<void, ExchangeError> run(mqtt::Client& client) override {
        client_ = &client;
        connected_ = false;
        ready_at_.reset();
        clearing_.restart();
        // The retained messages' time is this connection's own.
        grace_deadline_.reset();
        if (gathered_.acknowledges_when_done()) client.acknowledge_when_done();
        auto ran = over_connection();
        if (!ran && (ran.error().kind() == ExchangeError::Kind::ReaderGone || stopping())) {
            end_session(client);
        } else if (!ran) {
            // A wait that ran out or a refusal asked for the DISCONNECT: it too must reach the broker first.
            client.await_close(close_deadline());
        }
        if (!ran || reconnection_.has_loss()) tell_session(false);
        return ran;
    }

    // A QoS 2 message handed on is complete for us, but the broker still owes its PUBREL: answer it before
    // leaving, unless stopped. Anything else that arrives meanwhile is past the count and not handed on;
    // the PUBCOMP goes out with the DISCONNECT at the latest.
    Result<void, ExchangeError> finish(mqtt::Client& client) override {
        if (stopping()) {
            end_session(client);
        } else {
            (void)client.await_releases(deadline_);
            // The broker may still be sending: closing on what it sent would reset the connection before
            // it read the DISCONNECT, and it would publish the will.
            end_session(client);
        }
        tell_session(false);
        return {};
    }

    void carry_over(const mqtt::Client& lost) override { unreleased_ = lost.unreleased(); }

    bool was_connected() const override { return connected_; }
    std::optional<Clock::time_point> ready_at() const override { return ready_at_; }
    bool went_forward() const override { return false; }
    Clock::time_point now() const override { return time_.now(); }

    // The wait runs out between connections: before any subscription was acknowledged, the connections'
    // failure is the cause. A stop ends the subscription in place of the wait.
    std::optional<Result<void, ExchangeError>> ends_before(Clock::duration delay) override {
        if (stopping()) return Result<void, ExchangeError>{};
        if (!deadline_ || time_.now() + delay < *deadline_) return std::nullopt;
        time_.sleep_until(*deadline_);
        if (!subscribed_ && reconnection_.last_loss()) {
            return unexpected(ExchangeError::ended_reconnecting(*request_.wait_ms, *reconnection_.last_loss()));
        }
        if (auto ended = timed_out(); !ended) return unexpected(std::move(ended).error());
        return Result<void, ExchangeError>{};
    }

    bool wait(Clock::duration delay) override {
        if (stopping()) return false;
        time_.sleep_for(delay);
        return true;
    }

private:
    Result<void, ExchangeError> over_connection() {
        for (bool done = false; !done;) {
            if (stopping()) return {};
            ZARVO_TRY(clearing_.queue(*client_));
            const mqtt::Event event = next();
            // What came with or after the stop is not handed on, nor acknowledged.
            if (stopping()) return {};
            ZARVO_TRY(flush_unless_message(event));
            if (reconnection_.lost(event)) return {};
            ZARVO_TRY(still_connected(event));
            ZARVO_TRY_ASSIGN(finished, handle(event));
            done = finished;
        }
        ZARVO_TRY(flush_pending());
        return finish_clearing();
    }

    bool stopping() const { return request_.watch.stop && request_.watch.stop(); }

    // Ended while the broker may still be sending: the DISCONNECT, then what still comes read off until the
    // broker closes, so that it takes the DISCONNECT and not a reset.
    void end_session(mqtt::Client& client) const {
        client.request_disconnect();
        client.await_close(close_deadline());
    }

    // Past the wait the close stays within half a second of it, as it always has.
    Clock::time_point close_deadline() const {
        const Clock::time_point now = time_.now();
        if (deadline_ && now >= *deadline_) return now + CLOSE_AFTER_WAIT;
        return now + DISCONNECT_LINGER;
    }

    void tell_session(bool up) const {
        if (request_.watch.session) request_.watch.session(up);
    }

    // Messages pulled and not done with: until then, pulls take only what has arrived. A pull that would
    // have waited writes them out and acknowledges them first, and then may wait.
    mqtt::Event next() {
        if (gathered_.holds_too_many()) {
            if (auto flushed = flush_pending(); !flushed) {
                flush_error_ = std::move(flushed).error();
                return mqtt::TimedOut{};
            }
        }
        if (gathered_.holds_nothing()) return client_->next_event(wait_deadline());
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
    Result<void, ExchangeError> finish_clearing() {
        if (clearing_.done()) return {};
        client_->decline_messages();
        while (!clearing_.done()) {
            if (stopping()) return {};
            if (deadline_ && time_.now() >= *deadline_) {
                client_->request_disconnect();
                return unexpected(ExchangeError::uncleared(clearing_.cleared(), clearing_.taken(), *request_.wait_ms));
            }
            ZARVO_TRY(clearing_.queue(*client_));
            const mqtt::Event event = client_->next_event(deadline_);
            ZARVO_TRY(still_connected(event));
            if (std::holds_alternative<mqtt::PublishAcked>(event)) clearing_.acknowledged();
            if (std::holds_alternative<mqtt::Ended>(event)) return unexpected(ended_early());
        }
        return {};
    }

    // Any event but a message writes out the messages gathered before it.
    Result<void, ExchangeError> flush_unless_message(const mqtt::Event& event) {
        if (flush_error_) return unexpected(std::move(*flush_error_));
        if (std::holds_alternative<mqtt::Message>(event)) return {};
        return flush_pending();
    }

    // Whether the subscription is done.
    Result<bool, ExchangeError> handle(const mqtt::Event& event) {
        if (std::holds_alternative<mqtt::Ended>(event)) return true;
        if (std::holds_alternative<mqtt::TimedOut>(event)) return timed_out();
        if (const auto* connected = std::get_if<mqtt::Connected>(&event)) {
            connected_ = true;
            tell_session(true);
            clearing_.connected(connected->session_present);
        }
        if (std::holds_alternative<mqtt::Subscribed>(event)) return subscribed();
        if (const auto* refusal = std::get_if<mqtt::SubscriptionRefused>(&event)) return refused(*refusal);
        if (std::holds_alternative<mqtt::PublishAcked>(event)) clearing_.acknowledged();
        const auto* message = std::get_if<mqtt::Message>(&event);
        if (!message) return false;
        return take(*message);
    }

    Result<bool, ExchangeError> take(const mqtt::Message& message) {
        gathered_.pulled();
        if (clearing_.take_echo(message)) return false;
        clearing_.take(message);
        const RetainedHandling::Keep keep = request_.retained.keep;
        if (keep == RetainedHandling::Keep::Skip && message.retain) return false;
        if (keep == RetainedHandling::Keep::Only && !message.retain) {
            // Not taken: a broker that keeps the session sends it again to the next run.
            client_->decline_last_message();
            return true;
        }
        ZARVO_TRY(request_.sink(message));
        gathered_.handed_on();
        ++received_;
        // After the sink: time spent writing out a full batch is not time without retained messages.
        if (keep == RetainedHandling::Keep::Only) restart_quiet();
        return request_.count && received_ >= *request_.count;
    }

    Result<bool, ExchangeError> subscribed() {
        subscribed_ = true;
        ready_at_ = time_.now();
        if (request_.retained.keep == RetainedHandling::Keep::Only) grace_deadline_ = time_.now() + RETAINED_GRACE;
        return false;
    }

    // Retained messages end once none has come for RETAINED_GRACE while the subscriber could take one.
    void restart_quiet() {
        if (grace_deadline_) grace_deadline_ = time_.now() + RETAINED_GRACE;
    }

    // The wait ended: done without a count, an error with one. The retained messages' time ending is a
    // quiet end, with a count or without.
    Result<bool, ExchangeError> timed_out() {
        if (grace_deadline_ && time_.now() >= *grace_deadline_) return true;
        client_->request_disconnect();
        const std::uint64_t wait_ms = *request_.wait_ms;
        // Nothing could have arrived: that is no quiet end.
        if (!subscribed_ && !connected_) {
            return unexpected(ExchangeError::unaccepted_connection(wait_ms, reconnection_.last_loss()));
        }
        if (!subscribed_) return unexpected(ExchangeError::unacknowledged_subscription(wait_ms));
        // A count of 0 stops after the first message, so one is what it waits for.
        if (request_.count)
            return unexpected(ExchangeError::incomplete(received_, std::max(*request_.count, 1U), wait_ms));
        return true;
    }

    Result<bool, ExchangeError> refused(const mqtt::SubscriptionRefused& refusal) {
        // Nothing would ever arrive: waiting on would leave the user without a word.
        client_->request_disconnect();
        if (options_.protocol_version == mqtt::ProtocolVersion::V5) {
            return unexpected(
                ExchangeError::subscription_refused(request_.filter, refusal.reason_code, refusal.reason_string));
        }
        return unexpected(ExchangeError::subscription_refused(std::string(request_.filter)));
    }

    Result<void, ExchangeError> flush_pending() {
        ZARVO_TRY_ASSIGN(wrote, gathered_.flush(*client_));
        if (wrote) restart_quiet();
        return {};
    }

    const mqtt::Options& options_;
    ExchangeTime time_;
    const SubscribeRequest& request_;
    Reconnection& reconnection_;
    mqtt::Client* client_ = nullptr;
    std::vector<std::uint16_t> unreleased_;
    RetainedClearing clearing_;
    Gathered gathered_;
    std::optional<ExchangeError> flush_error_;
    std::optional<Clock::time_point> deadline_;
    std::optional<Clock::time_point> grace_deadline_;
    // This connection's subscription acknowledged.
    std::optional<Clock::time_point> ready_at_;
    std::uint64_t received_ = 0;
    bool subscribed_ = false;
    bool connected_ = false;
};

}  // namespace

Result<void, ExchangeError> subscribe(const mqtt::Options& options, const SubscribeRequest& request) {
    Reconnection reconnection(request.reconnect, request.taken_over, request.reconnect_trace);
    // The client's waits end on a stop too.
    mqtt::Options watched = options;
    if (request.watch.stop) watched.stop_waiting = request.watch.stop;
    Subscription subscription(watched, request, reconnection);
    return run_reconnecting(subscription, reconnection);
}

// A wait too long for the clock is no end at all.
std::optional<std::chrono::steady_clock::time_point> wait_end(std::uint64_t wait_ms,
                                                              std::chrono::steady_clock::time_point now) {
    constexpr std::uint64_t century_ms = 100ULL * 366 * 24 * 3600 * 1000;
    if (wait_ms > century_ms) return std::nullopt;
    return now + std::chrono::milliseconds(wait_ms);
}

}  // namespace zarvo

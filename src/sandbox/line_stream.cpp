#include "sandbox/line_stream.h"

#include <algorithm>
#include <deque>
#include <string>
#include <variant>

#include "mqtt/packets.h"
#include "sandbox/client_events.h"
#include "sandbox/exchange_time.h"
#include "sandbox/stream_pace.h"

namespace zarvo {

namespace {

namespace mqtt = zarvo::mqtt;
using Clock = std::chrono::steady_clock;

// How long a stream waits on its source at most before it looks at the acknowledgements that came; never
// past the time the client must be pulled again, which keeps the connection alive.
constexpr std::chrono::milliseconds IDLE_SOURCE_WAIT = IDLE_STREAM_WAKE;
// How long a stream with messages in flight but none queued waits for acknowledgements before it asks
// its source again.
constexpr std::chrono::milliseconds BUSY_ACK_WAIT{5};

// The lines of a source, published over one connection, or with reconnection over as many as it takes.
//
// What a lost connection did not complete, the client hands over whole (Client::unfinished) and takes
// again on the next (Client::queue_resend), ahead of the lines not sent yet, in their order: it knows
// whether the broker kept the session, and so whether each goes under its packet id or as a new PUBLISH.
// Where it did not, a QoS 1 message whose PUBACK was lost arrives twice, as may a QoS 2 one whose PUBREL
// reached the broker before the cut.
class LineStream final : public OverConnections {
public:
    LineStream(const MqttOptions& options, const StreamRequest& request, Reconnection& reconnection)
        : options_(options),
          time_(options),
          request_(request),
          reconnection_(reconnection),
          pace_(request.messages_per_s) {}

    // Room for a full window behind the one in flight: the source is read ahead while acknowledgements come.
    Result<mqtt::Client, ExchangeError> connect() override { return client_for(options_, mqtt::IN_FLIGHT_WINDOW); }

    Result<void, ExchangeError> run(mqtt::Client& client) override {
        client_ = &client;
        connected_ = false;
        // Only a stream that reconnects sends the QoS 0 lines a cut left unwritten again.
        if (request_.reconnect) client.keep_unwritten();
        return one_connection();
    }

    Result<void, ExchangeError> finish(mqtt::Client&) override { return {}; }

    // Whatever the lost connection did not complete goes again, ahead of what is still to go again.
    void carry_over(const mqtt::Client& lost) override {
        std::vector<mqtt::Unfinished> left = lost.unfinished();
        resend_.insert(resend_.begin(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
    }

    bool was_connected() const override { return connected_; }
    std::optional<Clock::time_point> ready_at() const override {
        return connected_ ? std::optional(connected_at_) : std::nullopt;
    }
    // Lines completed over it: a single cut then is a new outage.
    bool went_forward() const override { return connected_ && completed_ > completed_at_connect_; }
    Clock::time_point now() const override { return time_.now(); }

    // A stop ends the stream rather than waiting for another connection, as does a source that ends while
    // the stream has nothing to send: a broker that cannot be reached costs no input, and no input needs no
    // broker.
    std::optional<Result<void, ExchangeError>> ends_before(Clock::duration) override {
        if (stopping() || !await_input()) return Result<void, ExchangeError>{};
        return std::nullopt;
    }

    // Cut short by a stop.
    bool wait(Clock::duration delay) override {
        const Clock::time_point until = time_.now() + delay;
        while (!stopping()) {
            const Clock::time_point now = time_.now();
            if (now >= until) return true;
            const Clock::duration slice =
                request_.watch.stop ? std::chrono::duration_cast<Clock::duration>(IDLE_STREAM_WAKE) : until - now;
            time_.sleep_for(std::min(slice, until - now));
        }
        return false;
    }

    // The count of the lines complete, once the stream has run; the error of its source first.
    Result<std::uint64_t, StreamError> outcome(Result<void, ExchangeError> ran) {
        if (!ran) return unexpected(failed(std::move(ran).error()));
        if (source_error_) return unexpected(StreamError{std::move(*source_error_), completed_});
        if (refused_ > 0) {
            return unexpected(StreamError{
                ExchangeError::lines_refused(refused_, first_refusal_->reason_code, first_refusal_->reason_string),
                completed_});
        }
        return completed_;
    }

private:
    // The count is known once the broker has taken a connection; before that no line was sent.
    StreamError failed(ExchangeError error) const {
        return StreamError{std::move(error), ever_connected_ ? std::optional<std::uint64_t>(completed_) : std::nullopt};
    }

    // A lost connection worth another is no error: the connection's end.
    Result<bool, ExchangeError> up(const mqtt::Event& event) {
        if (reconnection_.lost(event)) return false;
        ZARVO_TRY(still_connected(event));
        return true;
    }

    bool done() const { return source_ended_ && !ahead_ && resend_.empty() && settled(); }
    // Every line taken is complete, or refused by the broker.
    bool settled() const { return completed_ + refused_ == taken_; }

    // Whether the watcher asked the stream to stop; from the first time it does, nothing more is read,
    // nothing sent again, and what is in flight has until stop_deadline_.
    bool stopping() {
        if (stop_deadline_) return true;
        if (!request_.watch.stop || !request_.watch.stop()) return false;
        stop_deadline_ = time_.now() + STREAM_STOP_GRACE;
        source_ended_ = true;
        taken_ -= resend_.size();
        resend_.clear();
        ahead_.reset();
        return true;
    }

    void tell_progress() const {
        if (request_.watch.progress) request_.watch.progress(StreamCounts{taken_, completed_});
    }

    // A watched stream wakes often enough to be told to stop and to show its progress.
    std::optional<Clock::time_point> watched(std::optional<Clock::time_point> deadline) const {
        if (!request_.watch.stop && !request_.watch.progress) return deadline;
        Clock::time_point wake = time_.now() + IDLE_STREAM_WAKE;
        if (stop_deadline_) wake = std::min(wake, *stop_deadline_);
        return deadline ? std::min(*deadline, wake) : wake;
    }

    // With nothing to send again, the next line is read before another connection is made; false when
    // the source ends (or fails) first, or a stop comes.
    bool await_input() {
        while (resend_.empty() && !ahead_ && !source_ended_) {
            tell_progress();
            auto next = request_.source(IDLE_SOURCE_WAIT);
            if (stopping()) return false;
            if (!next) return end_source(std::move(next).error());
            if (next->kind == SourcedLine::Kind::End) return end_source(std::nullopt);
            if (next->kind == SourcedLine::Kind::Line) ahead_.emplace(next->line);
        }
        return !resend_.empty() || ahead_;
    }

    // Connected before the first line is read: a broker that cannot be reached costs no input.
    Result<void, ExchangeError> one_connection() {
        for (;;) {
            if (stopping()) return {};
            const mqtt::Event event = client_->next_event(watched(std::nullopt));
            ZARVO_TRY_ASSIGN(still, up(event));
            if (!still) return {};
            if (std::holds_alternative<mqtt::Connected>(event)) break;
            if (std::holds_alternative<mqtt::Ended>(event)) return unexpected(ended_early());
        }
        connected_ = true;
        connected_at_ = time_.now();
        completed_at_connect_ = completed_;
        ever_connected_ = true;
        while (!done()) {
            if (stopping() && time_.now() >= *stop_deadline_) break;
            ZARVO_TRY(take_lines());
            tell_progress();
            if (done()) break;
            const mqtt::Event event = client_->next_event(watched(next_deadline()));
            ZARVO_TRY_ASSIGN(still, up(event));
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
    Result<void, ExchangeError> take_lines() {
        bool waited = false;
        while (client_->has_room() && !stopping()) {
            if (!resend_.empty()) {
                if (!pace_.turn_has_come(time_.now())) break;
                mqtt::Unfinished again = std::move(resend_.front());
                resend_.pop_front();
                ZARVO_TRY(queued(client_->queue_resend(std::move(again))));
                continue;
            }
            if (ahead_) {
                if (!pace_.turn_has_come(time_.now())) break;
                ZARVO_TRY(take(*ahead_));
                ahead_.reset();
                continue;
            }
            if (source_ended_) break;
            const bool wait = !waited && (!pace_.turn_has_come(time_.now()) || settled());
            waited = waited || wait;
            ZARVO_TRY_ASSIGN(more, take_line(wait ? source_wait() : std::chrono::milliseconds(0)));
            if (!more) break;
        }
        return {};
    }

    Result<void, ExchangeError> take(std::string_view line) {
        const Delivery& delivery = request_.delivery;
        auto taken = client_->queue_publish(request_.topic, line, delivery.qos, delivery.retain, delivery.properties);
        // The client refuses a line over the packet limit as it is queued: it ends the source, and the
        // lines before it still go out.
        if (!taken && std::holds_alternative<mqtt::SendOversize>(taken.error())) {
            end_source(ExchangeError::from(taken.error()));
            return {};
        }
        ZARVO_TRY(queued(std::move(taken)));
        ++taken_;
        return {};
    }

    // As long as nothing else needs the stream: the acknowledgements looked at now and then, the client
    // pulled in time for its pings, a watched stream woken as often as promised.
    std::chrono::milliseconds source_wait() const {
        const Clock::time_point now = time_.now();
        Clock::time_point until = now + IDLE_SOURCE_WAIT;
        if (const auto due = client_->pull_by()) until = std::min(until, *due);
        if (until <= now) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(until - now);
    }

    // One line queued, or kept until its turn (true), or none for now or ever (false). A line that cannot
    // be sent ends the source, but the lines before it still go out.
    Result<bool, ExchangeError> take_line(std::chrono::milliseconds wait) {
        auto next = request_.source(wait);
        if (!next) return end_source(std::move(next).error());
        if (next->kind == SourcedLine::Kind::NotYet) return false;
        if (next->kind == SourcedLine::Kind::End) return end_source(std::nullopt);
        if (!pace_.turn_has_come(time_.now())) {
            ahead_.emplace(next->line);
            return true;
        }
        ZARVO_TRY(take(next->line));
        return true;
    }

    Result<void, ExchangeError> queued(Result<void, mqtt::Error> taken) {
        if (!taken) return unexpected(ExchangeError::from(taken.error()));
        pace_.taken(time_.now());
        return {};
    }

    bool end_source(std::optional<ExchangeError> error) {
        source_ended_ = true;
        source_error_ = std::move(error);
        return false;
    }

    // A full client waits for acknowledgements, as does one whose source has ended with nothing left
    // to send; otherwise the source gets asked again soon.
    std::optional<Clock::time_point> next_deadline() const {
        if (!client_->has_room()) return std::nullopt;
        // A line ready and not its turn: the client waits in its poll until it is, serving
        // acknowledgements and pings.
        if (!resend_.empty() || ahead_) return pace_.next_turn(time_.now());
        if (source_ended_) return std::nullopt;
        return time_.now() + (settled() ? std::chrono::milliseconds(0) : BUSY_ACK_WAIT);
    }

    void count(const mqtt::Event& event) {
        if (std::holds_alternative<mqtt::PublishAcked>(event)) ++completed_;
        if (const auto* written = std::get_if<mqtt::PublishWritten>(&event)) completed_ += written->count;
        // Not delivered, and never sent again: the stream goes on and says so at its end.
        if (const auto* refused = std::get_if<mqtt::PublishRefused>(&event)) {
            ++refused_;
            if (!first_refusal_) first_refusal_ = Refusal{refused->reason_code, std::string(refused->reason_string)};
        }
    }

    struct Refusal {
        std::uint8_t reason_code;
        std::string reason_string;
    };

    const MqttOptions& options_;
    ExchangeTime time_;
    const StreamRequest& request_;
    Reconnection& reconnection_;
    StreamPace pace_;
    mqtt::Client* client_ = nullptr;
    std::optional<Clock::time_point> stop_deadline_;
    // The next line from the source, read before its turn and not yet queued.
    std::optional<std::string> ahead_;
    // Lines taken from the source, and of them complete (acknowledged, or written for QoS 0).
    std::uint64_t taken_ = 0;
    std::uint64_t completed_ = 0;
    // MQTT 5: lines the broker refused, and why it refused the first.
    std::uint64_t refused_ = 0;
    std::optional<Refusal> first_refusal_;
    // Lines a lost connection did not complete, to be sent first on the next.
    std::deque<mqtt::Unfinished> resend_;
    bool connected_ = false;
    Clock::time_point connected_at_;
    std::uint64_t completed_at_connect_ = 0;
    bool ever_connected_ = false;
    bool source_ended_ = false;
    std::optional<ExchangeError> source_error_;
};

}  // namespace

Result<std::uint64_t, StreamError> publish_stream(const MqttOptions& options, const StreamRequest& request) {
    // Refused as a single message is, before a connection is made.
    if (!mqtt::Client::can_publish_to(request.topic)) {
        return unexpected(StreamError{ExchangeError::from(mqtt::RequestRefused{}), std::nullopt});
    }
    Reconnection reconnection(request.reconnect, request.taken_over, request.reconnect_trace);
    LineStream stream(options, request, reconnection);
    auto ran = run_reconnecting(stream, reconnection);
    return stream.outcome(std::move(ran));
}

}  // namespace zarvo

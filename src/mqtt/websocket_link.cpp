#include "websocket_link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sha1.h>
#include <sys/random.h>

#include "base/base64.h"
#include "base/tcp_connect.h"
#include "mqtt/connection_steps.h"
#include "timing.h"
#include "ws_frame.h"

namespace zarvo::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The most the link puts in one frame: a large write goes out as several.
constexpr std::size_t MAX_FRAME_PAYLOAD = 16 * 1024;

Error failure(ws::Fault fault) { return Error{WebSocketFailed{std::move(fault)}}; }

std::string base64(const unsigned char* data, std::size_t size) {
    std::string text;
    append_base64(text, std::string_view(reinterpret_cast<const char*>(data), size));
    return text;
}

// Random bytes from the kernel, drawn a block at a time: every frame gets a fresh mask key.
class RandomBytes {
public:
    Result<void, int> fill(unsigned char* out, std::size_t size) {
        while (size > 0) {
            if (used_ == pool_.size()) ZARVO_TRY(refill());
            const std::size_t take = std::min(size, pool_.size() - used_);
            std::memcpy(out, pool_.data() + used_, take);
            // Spent bytes are not kept.
            std::memset(pool_.data() + used_, 0, take);
            used_ += take;
            out += take;
            size -= take;
        }
        return {};
    }

private:
    // The pool counts as full only after the whole block has arrived. On failure used_ still marks
    // it as spent, so the next fill tries again instead of handing out zeroed or half-drawn bytes.
    Result<void, int> refill() {
        std::size_t got = 0;
        while (got < pool_.size()) {
            const ssize_t n = ::getrandom(pool_.data() + got, pool_.size() - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return unexpected(errno);
            got += static_cast<std::size_t>(n);
        }
        used_ = 0;
        return {};
    }

    std::array<unsigned char, 256> pool_{};
    // Starts as spent, so the first fill draws from the kernel before it copies.
    std::size_t used_ = pool_.size();
};

// One pool for the whole process, made on first use, so links share a block instead of each
// drawing their own.
RandomBytes& random_bytes() {
    static RandomBytes source;
    return source;
}

Result<ws::MaskKey, Error> fresh_mask() {
    ws::MaskKey mask;
    if (auto filled = random_bytes().fill(mask.data(), mask.size()); !filled) {
        return unexpected(failure(ws::NoRandom{filled.error()}));
    }
    return mask;
}

// The path goes into the request line as it stands. A space would end it early and a line break
// would start a new header, so only visible ASCII passes: "/mqtt" is accepted, "mqtt" and "/a b"
// are not.
bool is_valid_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    return std::none_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte >= 0x7F;
    });
}

// The Host header: the port only where it is not the scheme's own.
std::string host_header(const Options& options) {
    const bool literal_v6 = options.host.find(':') != std::string::npos;
    std::string host;
    if (literal_v6)
        host.append("[").append(options.host).append("]");
    else
        host = options.host;
    const std::uint16_t default_port = options.tls ? 443 : 80;
    if (options.port != default_port) host.append(":").append(std::to_string(options.port));
    return host;
}

// ASCII only and independent of the locale, as header names and tokens need.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Whether a comma-separated header value holds `token`.
bool has_token(std::string_view value, std::string_view token) {
    // Takes one item per round: "keep-alive, Upgrade" fails on the first, then matches "upgrade"
    // on the second after trimming and ignoring case.
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (same_text(trimmed(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The upgrade answer's status and the headers the client checks.
struct UpgradeAnswer {
    unsigned status = 0;
    // This and the views below point into the head given to parse_answer, which must outlive them.
    // An absent header is nullopt, which differs from one with an empty value.
    std::string_view reason;
    std::optional<std::string_view> upgrade, connection, accept, protocol, extensions;
};

Result<UpgradeAnswer, Error> parse_answer(std::string_view head) {
    UpgradeAnswer answer;
    std::size_t end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, end);
    // "HTTP/1.1 101 Switching Protocols"
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ' ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
        return unexpected(failure(ws::AnswerNotHttp{}));
    }
    for (std::size_t i = 9; i < 12; ++i) {
        if (status_line[i] < '0' || status_line[i] > '9') return unexpected(failure(ws::AnswerNotHttp{}));
        answer.status = answer.status * 10 + static_cast<unsigned>(status_line[i] - '0');
    }
    answer.reason = status_line.size() > 13 ? status_line.substr(13) : std::string_view{};
    while (end != std::string_view::npos && end + 2 < head.size()) {
        const std::size_t start = end + 2;
        end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return unexpected(failure(ws::AnswerNotHttp{}));
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (same_text(name, "Upgrade")) answer.upgrade = value;
        if (same_text(name, "Connection")) answer.connection = value;
        // These two may be given once only: of two, neither can be trusted to be the server's answer.
        for (auto [field, canonical] : {std::pair{&answer.accept, "Sec-WebSocket-Accept"},
                                        std::pair{&answer.protocol, "Sec-WebSocket-Protocol"}}) {
            if (!same_text(name, canonical)) continue;
            if (*field) return unexpected(failure(ws::HeaderRepeated{canonical}));
            *field = value;
        }
        if (same_text(name, "Sec-WebSocket-Extensions")) answer.extensions = value;
    }
    return answer;
}

Result<void, Error> check_answer(const UpgradeAnswer& answer, std::string_view expected_accept) {
    if (answer.status != 101) {
        return unexpected(failure(ws::UpgradeRefused{answer.status, std::string(answer.reason)}));
    }
    if (!answer.upgrade || !same_text(*answer.upgrade, "websocket") || !answer.connection ||
        !has_token(*answer.connection, "upgrade")) {
        return unexpected(failure(ws::NotUpgraded{}));
    }
    if (!answer.accept) return unexpected(failure(ws::AcceptMissing{}));
    if (*answer.accept != expected_accept) return unexpected(failure(ws::AcceptWrong{}));
    if (!answer.protocol) return unexpected(failure(ws::SubprotocolMissing{}));
    if (*answer.protocol != "mqtt") return unexpected(failure(ws::SubprotocolWrong{std::string(*answer.protocol)}));
    if (answer.extensions) return unexpected(failure(ws::ExtensionUnasked{}));
    return {};
}

// Waits until `link` may move the way `events` asks, or `deadline` passes (ConnectTimedOut).
Result<void, Error> wait_for(const Link& link, short events, const Time& time, Clock::time_point deadline) {
    if (time.now() >= deadline) return unexpected(Error{ConnectTimedOut{}});
    pollfd target{link.fd(), static_cast<short>(events | link.wait_events()), 0};
    const int ready = time.wait(target, deadline);
    if (ready < 0 && errno != EINTR) return unexpected(Error{IoFailed{errno, LinkPhase::BeforeConnAck}});
    return {};
}

Result<void, Error> send_all(Link& link, std::string_view bytes, const Time& time, Clock::time_point deadline) {
    while (!bytes.empty()) {
        ZARVO_TRY_ASSIGN(sent, link.send(bytes, LinkPhase::BeforeConnAck));
        bytes.remove_prefix(sent);
        if (sent == 0) ZARVO_TRY(wait_for(link, POLLOUT, time, deadline));
    }
    return {};
}

// The answer's head, through its empty line, and whatever came after it.
Result<std::pair<std::string, std::string>, Error> read_answer(Link& link, const Time& time,
                                                               Clock::time_point deadline) {
    std::string got(MAX_UPGRADE_ANSWER, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (!link.has_buffered_input()) ZARVO_TRY(wait_for(link, POLLIN, time, deadline));
        ZARVO_TRY_ASSIGN(n, link.receive(got.data() + filled, got.size() - filled, LinkPhase::BeforeConnAck));
        filled += n;
        const std::size_t end = std::string_view(got.data(), filled).find("\r\n\r\n");
        if (end != std::string_view::npos) {
            return std::pair{got.substr(0, end + 4), got.substr(end + 4, filled - end - 4)};
        }
        if (filled == got.size()) return unexpected(failure(ws::AnswerTooLong{MAX_UPGRADE_ANSWER}));
    }
}

// What the link owes the server beyond the session's bytes is bounded whatever the server does: a control
// frame under way, the pong for the latest ping (RFC 6455, 5.5.3: earlier ones need no answer of their own)
// and, once, the close. A server that pings and never reads keeps the link at that.
class WebSocketLink final : public Link {
public:
    WebSocketLink(std::unique_ptr<Link> inner, std::string_view early_input)
        : inner_(std::move(inner)), carry_(early_input) {
        pong_.reserve(ws::MAX_CONTROL_PAYLOAD);
    }

    Result<std::size_t, Error> send(std::string_view bytes, LinkPhase phase) override {
        // After a framing fault the close frame has gone out: nothing may follow it.
        if (deferred_) return unexpected(*deferred_);
        if (frame_.empty()) {
            ZARVO_TRY(flush_control(phase));
            if (control_pending() || bytes.empty()) return std::size_t{0};
            frame_payload_ = std::min(bytes.size(), MAX_FRAME_PAYLOAD);
            ZARVO_TRY_ASSIGN(mask, fresh_mask());
            ws::append_frame(frame_, ws::BINARY, bytes.substr(0, frame_payload_), mask);
            frame_sent_ = 0;
            frame_reported_ = 0;
        }
        ZARVO_TRY_ASSIGN(sent, inner_->send(std::string_view(frame_).substr(frame_sent_), phase));
        frame_sent_ += sent;
        // Payload bytes count as taken once they are on their way; the header counts for none.
        const std::size_t header = frame_.size() - frame_payload_;
        const std::size_t out = frame_sent_ > header ? frame_sent_ - header : 0;
        const std::size_t taken = out - frame_reported_;
        frame_reported_ = out;
        if (frame_sent_ == frame_.size()) frame_.clear();
        return taken;
    }

    // The link's bytes go straight into the session's buffer and are unframed there in place: the payload
    // moves down over the headers. Only what cannot be unframed yet (part of a header or of a control
    // frame, or the upgrade answer's tail) is kept here.
    Result<std::size_t, Error> receive(char* buffer, std::size_t capacity, LinkPhase phase) override {
        if (deferred_) return unexpected(*deferred_);
        if (frame_.empty()) ZARVO_TRY(flush_control(phase));
        std::size_t produced = 0;
        if (!carry_.empty()) {
            auto used = unframe(carry_, buffer, produced, capacity, phase);
            if (!used) return settle(produced, std::move(used).error());
            carry_.erase(0, *used);
        }
        // The link is read once, when what was kept is used up or waits for more.
        if (produced < capacity) {
            if (auto read = read_link(buffer, produced, capacity, phase); !read) {
                return settle(produced, std::move(read).error());
            }
        }
        // The pings of this read are answered once, with the latest one's payload.
        if (frame_.empty()) {
            if (auto flushed = flush_control(phase); !flushed) return settle(produced, std::move(flushed).error());
        }
        return produced;
    }

    int fd() const override { return inner_->fd(); }
    void answer_awaited() override { inner_->answer_awaited(); }
    short wait_events() const override {
        return static_cast<short>(inner_->wait_events() | (control_pending() && frame_.empty() ? POLLOUT : 0));
    }
    bool has_buffered_input() const override {
        return deferred_.has_value() || inner_->has_buffered_input() || reader_.can_progress(carry_);
    }

    // The rest of the frames under way, the last bytes in a frame of their own, then the close frame; a pong
    // not yet begun is not owed any more.
    void close(std::string_view last_bytes) override {
        std::string out = frame_.substr(std::min(frame_sent_, frame_.size())) + control_;
        // After a fault or the server's close only what is under way goes out: no data, no second close.
        if (deferred_) {
            inner_->close(out);
            return;
        }
        if (!frame_.empty()) last_bytes.remove_prefix(std::min(last_bytes.size(), frame_payload_ - frame_reported_));
        if (!last_bytes.empty()) {
            if (const auto mask = fresh_mask()) ws::append_frame(out, ws::BINARY, last_bytes, *mask);
        }
        // 1000: a normal closure.
        if (const auto mask = fresh_mask()) ws::append_frame(out, ws::CLOSE, std::string_view("\x03\xE8", 2), *mask);
        inner_->close(out);
    }

private:
    bool control_pending() const { return !control_.empty() || pong_owed_; }

    // Bytes already produced go to the session first; the error ends the next receive. Either way the link
    // is over: the close that follows sends no second close frame.
    Result<std::size_t, Error> settle(std::size_t produced, Error error) {
        deferred_ = std::move(error);
        if (produced == 0) return unexpected(*deferred_);
        return produced;
    }

    // Best effort, without waiting: the rest of the frames under way, then a close frame whose code names the
    // fault.
    void send_close_for(const WebSocketFailed& fault, LinkPhase phase) {
        const std::uint16_t code = ws::close_code_for(fault);
        std::string out = frame_.substr(std::min(frame_sent_, frame_.size())) + control_;
        frame_.clear();
        control_.clear();
        pong_owed_ = false;
        const auto mask = fresh_mask();
        if (!mask) return;
        const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        ws::append_frame(out, ws::CLOSE, std::string_view(payload, 2), *mask);
        (void)inner_->send(out, phase);
    }

    Result<void, Error> answer(const ws::ControlFrame& control, LinkPhase phase) {
        if (control.opcode == ws::PONG) return {};
        if (control.opcode == ws::PING) {
            pong_.assign(control.payload);
            pong_owed_ = true;
            return {};
        }
        auto body = ws::read_close(control.payload);
        if (!body) {
            send_close_for(body.error(), phase);
            return unexpected(Error{std::move(body).error()});
        }
        // A valid close is answered with its code, as far as the link takes it at once, and ends the link.
        pong_owed_ = false;
        ZARVO_TRY_ASSIGN(mask, fresh_mask());
        ws::append_frame(control_, ws::CLOSE, control.payload.substr(0, body->code == 0 ? 0 : 2), mask);
        if (frame_.empty()) (void)flush_control(phase);
        return unexpected(failure(ws::ServerClosed{body->code, std::string(body->reason)}));
    }

    // Control frames go out only between data frames: the one under way, then the pong owed.
    Result<void, Error> flush_control(LinkPhase phase) {
        if (control_.empty() && pong_owed_) {
            ZARVO_TRY_ASSIGN(mask, fresh_mask());
            ws::append_frame(control_, ws::PONG, pong_, mask);
            pong_owed_ = false;
        }
        if (control_.empty()) return {};
        ZARVO_TRY_ASSIGN(sent, inner_->send(control_, phase));
        control_.erase(0, sent);
        return {};
    }

    // Runs the reader over `input` until it stops, answering control frames, with the payload going to
    // `buffer` from `produced` on; `input` may lie in `buffer` itself, at or past that point. How much of
    // `input` it used.
    Result<std::size_t, Error> unframe(std::string_view input, char* buffer, std::size_t& produced,
                                       std::size_t capacity, LinkPhase phase) {
        std::size_t used = 0;
        for (;;) {
            auto done = reader_.read(input.substr(used), buffer + produced, capacity - produced);
            if (!done) {
                send_close_for(done.error(), phase);
                return unexpected(Error{std::move(done).error()});
            }
            used += done->consumed;
            produced += done->produced;
            if (done->control) {
                ZARVO_TRY(answer(*done->control, phase));
                continue;
            }
            if (done->consumed == 0 || used == input.size() || produced == capacity) return used;
        }
    }

    // One read of the inner link after what is kept, both unframed together; what cannot be yet is kept.
    Result<void, Error> read_link(char* buffer, std::size_t& produced, std::size_t capacity, LinkPhase phase) {
        const std::size_t kept = carry_.size();
        if (kept >= capacity - produced) {
            // Too little room to join them in the buffer: the bytes join what is kept, a piece at a time.
            char piece[ws::MAX_HEADER_SIZE + ws::MAX_CONTROL_PAYLOAD];
            ZARVO_TRY_ASSIGN(got, inner_->receive(piece, sizeof piece, phase));
            carry_.append(piece, got);
            ZARVO_TRY_ASSIGN(used, unframe(carry_, buffer, produced, capacity, phase));
            carry_.erase(0, used);
            return {};
        }
        std::memcpy(buffer + produced, carry_.data(), kept);
        ZARVO_TRY_ASSIGN(got, inner_->receive(buffer + produced + kept, capacity - produced - kept, phase));
        const std::string_view raw(buffer + produced, kept + got);
        ZARVO_TRY_ASSIGN(used, unframe(raw, buffer, produced, capacity, phase));
        carry_.assign(raw.substr(used));
        return {};
    }

    std::unique_ptr<Link> inner_;
    ws::FrameReader reader_;
    // Input read from the inner link and not yet taken by the reader.
    std::string carry_;
    // The data frame being written, how much of it went out, its payload size and how much of that
    // the session was told of.
    std::string frame_;
    std::size_t frame_sent_ = 0;
    std::size_t frame_payload_ = 0;
    std::size_t frame_reported_ = 0;
    // The control frames under way (a pong, the close answer), waiting for the data frame under way to end.
    std::string control_;
    // The latest ping's payload, while its pong is owed and not yet under way.
    std::string pong_;
    bool pong_owed_ = false;
    std::optional<Error> deferred_;
};

}  // namespace

// Hashes the key as the base64 text sent in the header, not the 16 bytes behind it. The server
// does the same, so the two results must match.
Result<std::string, Error> websocket_accept_for(std::string_view key) {
    const std::string input = std::string(key) + std::string(ACCEPT_GUID);
    SHA1_CTX context;
    SHA1Init(&context);
    SHA1Update(&context, reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    std::uint8_t digest[SHA1_DIGEST_LENGTH];
    SHA1Final(digest, &context);
    return base64(digest, sizeof digest);
}

Result<std::unique_ptr<Link>, Error> upgrade_to_websocket(std::unique_ptr<Link> link, const Options& options,
                                                          Clock::time_point deadline) {
    const std::string& path = options.websocket->path;
    if (!is_valid_path(path)) return unexpected(failure(ws::BadPath{path}));
    unsigned char nonce[16];
    if (auto filled = random_bytes().fill(nonce, sizeof nonce); !filled) {
        return unexpected(failure(ws::NoRandom{filled.error()}));
    }
    const std::string key = base64(nonce, sizeof nonce);
    const std::string host = host_header(options);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
    const Time time(options);
    ZARVO_TRY(send_all(*link, request, time, deadline));
    if (options.step_observer) options.step_observer(ConnectionStep{UpgradeSent{path, host}});
    ZARVO_TRY_ASSIGN(accept, websocket_accept_for(key));
    ZARVO_TRY_ASSIGN(answer, read_answer(*link, time, deadline));
    ZARVO_TRY_ASSIGN(parsed, parse_answer(answer.first));
    if (options.step_observer) {
        options.step_observer(ConnectionStep{UpgradeAnswered{parsed.status, parsed.reason, parsed.protocol}});
    }
    ZARVO_TRY(check_answer(parsed, accept));
    return std::unique_ptr<Link>(std::make_unique<WebSocketLink>(std::move(link), answer.second));
}

}  // namespace zarvo::mqtt

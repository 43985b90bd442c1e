#include "app/payload_source.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "base/os_error.h"

namespace zarvo {

namespace {

constexpr int STDIN_FD = 0;

// The message limit as the file reader words it, for standard input too.
std::string over_limit(std::string_view what) {
    return std::string(what) + " is larger than the " + std::to_string(SANDBOX_MAX_PACKET_SIZE) + " byte limit";
}

ExchangeError stdin_error(const std::string& reason) {
    return ExchangeError::input("failed to read standard input: " + reason);
}

// Bytes from standard input into `buffer`, waiting at most `wait_ms` (-1: as long as it takes); 0 at its end.
// Nothing ready in time is std::nullopt.
Result<std::optional<std::size_t>, ExchangeError> read_stdin(char* buffer, std::size_t capacity, int wait_ms) {
    for (;;) {
        pollfd target{STDIN_FD, POLLIN, 0};
        const int ready = ::poll(&target, 1, wait_ms);
        if (ready < 0 && errno != EINTR) return unexpected(stdin_error(os_error_text(errno)));
        // A signal ends a bounded wait early, so the caller can see to it.
        if (ready == 0 || (ready < 0 && wait_ms >= 0)) return std::optional<std::size_t>{};
        if (ready < 0) continue;
        const ssize_t got = ::read(STDIN_FD, buffer, capacity);
        if (got >= 0) return std::optional<std::size_t>{static_cast<std::size_t>(got)};
        if (errno == EINTR || errno == EAGAIN) continue;
        return unexpected(stdin_error(os_error_text(errno)));
    }
}

}  // namespace

Result<std::string, ExchangeError> read_stdin_whole() {
    std::string payload;
    char buffer[16384];
    for (;;) {
        const std::size_t room = SANDBOX_MAX_PACKET_SIZE + 1 - payload.size();
        ZARVO_TRY_ASSIGN(got, read_stdin(buffer, std::min(sizeof buffer, room), -1));
        if (*got == 0) return payload;
        payload.append(buffer, *got);
        if (payload.size() > SANDBOX_MAX_PACKET_SIZE) return unexpected(stdin_error(over_limit("input")));
    }
}

Result<SourcedLine, ExchangeError> StdinLines::next(std::chrono::milliseconds wait) {
    for (;;) {
        const auto end = buffer_.find('\n', scanned_);
        scanned_ = end == std::string::npos ? buffer_.size() : end;
        if (scanned_ - begin_ > SANDBOX_MAX_PACKET_SIZE) {
            return unexpected(stdin_error(over_limit("line " + std::to_string(lines_ + 1))));
        }
        if (end != std::string::npos) return line(end, end + 1);
        if (ended_) {
            if (begin_ == buffer_.size()) return SourcedLine{SourcedLine::Kind::End, {}};
            return line(buffer_.size(), buffer_.size());
        }
        // The lines handed out are dropped only now, once per read, not once per line.
        buffer_.erase(0, begin_);
        scanned_ -= begin_;
        begin_ = 0;
        const std::size_t had = buffer_.size();
        buffer_.resize(had + CHUNK);
        auto got = read_stdin(buffer_.data() + had, CHUNK, static_cast<int>(wait.count()));
        buffer_.resize(had + (got && *got ? **got : 0));
        if (!got) return unexpected(std::move(got).error());
        if (!*got) return SourcedLine{SourcedLine::Kind::NotYet, {}};
        if (**got == 0) ended_ = true;
        wait = std::chrono::milliseconds(0);
    }
}

SourcedLine StdinLines::line(std::size_t end, std::size_t next) {
    const std::string_view text(buffer_.data() + begin_, end - begin_);
    begin_ = next;
    scanned_ = next;
    ++lines_;
    bytes_ += text.size();
    return {SourcedLine::Kind::Line, text};
}

}  // namespace zarvo

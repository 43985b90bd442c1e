#include "logs/log_tail.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.h"
#include "base/utf8.h"

namespace zarvo {

Result<FileTailSource, std::string> FileTailSource::open(const std::string& path) {
    // O_NONBLOCK keeps a FIFO given as the log file from blocking until a writer appears;
    // it changes nothing for regular files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return unexpected(os_error_text(errno));
    return FileTailSource(fd);
}

std::optional<std::uint64_t> FileTailSource::size() {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0 || info.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

Result<std::size_t, std::string> FileTailSource::read_at(std::uint64_t offset, char* buffer, std::size_t length) {
    for (;;) {
        const ssize_t got = ::pread(fd_.get(), buffer, length, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return unexpected(os_error_text(errno));
    }
}

namespace {

constexpr std::string_view SHORT_READ_TEXT = "failed to fill whole buffer";

// Reads exactly `length` bytes at `offset`, or says why not.
Result<void, std::string> read_exact(TailSource& source, std::uint64_t offset, char* buffer, std::size_t length) {
    std::size_t filled = 0;
    while (filled < length) {
        ZARVO_TRY_ASSIGN(got, source.read_at(offset + filled, buffer + filled, length - filled));
        if (got == 0) return unexpected(std::string(SHORT_READ_TEXT));
        filled += got;
    }
    return {};
}

struct Window {
    std::unique_ptr<char[]> buffer;
    std::string_view bytes;  // the part of `buffer` that was read
    bool stopped_early = false;
};

// Fills the window from its end in chunks, stopping once it holds more than `tail` line feeds.
Result<Window, std::string> read_window(TailSource& source, std::uint64_t size, std::uint64_t tail) {
    const std::uint64_t window = std::min(size, MAX_TAIL_BYTES);
    const std::uint64_t base = size - window;
    // Left uninitialised: zero-filling the whole window would touch every page of it even when the
    // first chunk already holds the lines.
    Window result{std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(window)), {}, false};
    std::uint64_t remaining = window;
    std::uint64_t line_feeds = 0;
    while (remaining > 0) {
        if (remaining < window && line_feeds > tail) {
            result.stopped_early = true;
            break;
        }
        const std::uint64_t chunk = std::min(remaining, TAIL_CHUNK_BYTES);
        remaining -= chunk;
        char* start = result.buffer.get() + remaining;
        ZARVO_TRY(read_exact(source, base + remaining, start, static_cast<std::size_t>(chunk)));
        line_feeds += static_cast<std::uint64_t>(std::count(start, start + chunk, '\n'));
    }
    result.bytes = {result.buffer.get() + remaining, static_cast<std::size_t>(window - remaining)};
    return result;
}

// Lines end at LF, with a CR just before it dropped too; a non-empty rest is a last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.emplace_back(text);
            break;
        }
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::string LogError::message() const {
    if (kind == Kind::InvalidTail) return "Reason: --tail must be greater than 0";
    return "File: " + lossy_utf8(path) + "\nReason: " + reason;
}

Result<LogSnapshot, LogError> read_tail(const std::string& path, std::uint64_t tail) {
    if (tail == 0) return unexpected(LogError{LogError::Kind::InvalidTail, {}, {}});
    auto source = FileTailSource::open(path);
    if (!source) return unexpected(LogError{LogError::Kind::Open, path, std::move(source.error())});
    return read_tail_from(*source, path, tail);
}

Result<LogSnapshot, LogError> read_tail_from(TailSource& source, const std::string& path, std::uint64_t tail) {
    LogSnapshot snapshot{path, {}, false};
    // A size that cannot be told reads as an empty file.
    const std::uint64_t size = source.size().value_or(0);
    auto window = read_window(source, size, tail);
    if (!window) return unexpected(LogError{LogError::Kind::Read, path, std::move(window.error())});
    snapshot.truncated = size > MAX_TAIL_BYTES || window->stopped_early;
    // Each copy of a full window costs hundreds of page faults: decode only when something needs replacing,
    // and copy only the lines that are kept.
    std::string replaced;
    std::string_view text = window->bytes;
    if (!is_valid_utf8(text)) text = replaced = lossy_utf8(text);
    const auto lines = split_lines(text);
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(lines.size(), tail));
    snapshot.lines.assign(lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end());
    return snapshot;
}

}  // namespace zarvo

/*
 * Keeps one status line on standard error, rewritten in place from a stream's counts. show()
 * composes the text, at most once per interval, and stores it in line_; draw() cuts it to the
 * current width and writes it. shown_ records that the line is on screen: while it is, other
 * output has to go through write_above(), which redraws the stored text below it, or come after
 * clear().
 */
#include "app/stream_feedback.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"

namespace zarvo {

namespace {

// "1:05" up to an hour, then "1:02:05".
std::string clock_text(std::uint64_t seconds) {
    char text[32];
    if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    }
    return text;
}

// The width of the terminal on standard error, read at each draw so that a resize is followed; 0 when
// the terminal does not say.
unsigned terminal_columns() {
    winsize size{};
    if (::ioctl(2, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

bool same_terminal(int fd, int other) {
    struct stat one {};
    struct stat two {};
    if (::isatty(fd) != 1 || ::fstat(fd, &one) != 0 || ::fstat(other, &two) != 0) return false;
    // st_rdev identifies the device behind the descriptor, so two separate opens of one terminal
    // device still match.
    return S_ISCHR(one.st_mode) && S_ISCHR(two.st_mode) && one.st_rdev == two.st_rdev;
}

}  // namespace

StreamProgress::StreamProgress(bool terminal) : terminal_(terminal), started_(Clock::now()) {}

std::string StreamProgress::text(const StreamCounts& counts, Clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(counts.completed) / seconds : 0.0;
    char rate_text[48];
    std::snprintf(rate_text, sizeof rate_text, "%.1f", rate);
    std::string line = "lines read ";
    line.append(std::to_string(counts.taken)).append(", delivered ").append(std::to_string(counts.completed));
    line.append(", ").append(rate_text).append(" lines/s, elapsed ");
    return line.append(clock_text(static_cast<std::uint64_t>(seconds)));
}

bool StreamProgress::wanted() { return ::isatty(2) == 1 && !same_terminal(0, 2); }

std::string StreamProgress::fitted(std::string text, unsigned columns) {
    // At 80 columns, 80 or more characters are cut to 79. An unknown width of 0 leaves the text
    // whole and keeps columns - 1 from wrapping around.
    if (columns > 0 && text.size() >= columns) text.resize(columns - 1);
    return text;
}

void StreamProgress::show(const StreamCounts& counts) {
    if (!terminal_) return;
    const Clock::time_point now = Clock::now();
    // The first draw, and one after clear(), skips the wait; drawn_ holds no draw time before the
    // first.
    if (shown_ && now - drawn_ < REDRAW_EVERY) return;
    drawn_ = now;
    line_ = text(counts, now - started_);
    draw();
}

void StreamProgress::draw() {
    shown_ = true;
    std::string line = "\r";
    // Erasing after the text removes the tail of a longer previous line without blanking the row
    // first.
    line.append(fitted(line_, terminal_columns())).append("\x1b[K");
    (void)write_stderr(line);
}

void StreamProgress::clear() {
    if (!shown_) return;
    shown_ = false;
    (void)write_stderr("\r\x1b[K");
}

void StreamProgress::write_above(std::string_view lines) {
    if (!shown_) {
        (void)write_stderr(lines);
        return;
    }
    // One write: the line is gone, the text in its place, the line under it.
    std::string text = "\r\x1b[K";
    // The lines must end in a newline, or the carriage return would put the status text over the
    // last of them.
    text.append(lines).append("\r").append(fitted(line_, terminal_columns())).append("\x1b[K");
    (void)write_stderr(text);
}

}  // namespace zarvo

#pragma once
// What a long stream of lines shows on a terminal while it runs. Kept apart from the exchange, which only
// reports its counts and asks whether to stop (on Ctrl-C or SIGTERM: base/ending_signals.h).

#include <chrono>
#include <string>
#include <string_view>

#include "sandbox/line_stream.h"

namespace zarvo {

// A line on standard error redrawn in place with the stream's counts, on a terminal only.
class StreamProgress {
public:
    // Shown only where `terminal` is true: elsewhere standard error stays as it is without it.
    explicit StreamProgress(bool terminal);
    ~StreamProgress() { clear(); }
    StreamProgress(const StreamProgress&) = delete;
    StreamProgress& operator=(const StreamProgress&) = delete;

    // Whether the line is wanted: standard error is a terminal, and standard input is not that same
    // terminal, where the lines typed are echoed and a redrawn line would write over them.
    static bool wanted();

    bool active() const { return terminal_; }
    // Redraws the line, no more often than REDRAW_EVERY, cut to the terminal's width so that it never
    // wraps onto a second row that `\r` could not reach again.
    void show(const StreamCounts& counts);
    // Removes the line, before anything else goes to standard error and at the end.
    void clear();
    // Writes whole lines to standard error above the line, which is drawn again under them.
    void write_above(std::string_view lines);

    // The text of the line, without the terminal's controls.
    static std::string text(const StreamCounts& counts, std::chrono::steady_clock::duration elapsed);
    // The text as drawn on a terminal `columns` wide (0: unknown): one column short of it at most, since
    // a character in the last column leaves some terminals about to wrap.
    static std::string fitted(std::string text, unsigned columns);

    static constexpr std::chrono::milliseconds REDRAW_EVERY{250};

private:
    using Clock = std::chrono::steady_clock;

    void draw();

    bool terminal_;
    bool shown_ = false;
    std::string line_;  // the text last drawn
    Clock::time_point started_;
    Clock::time_point drawn_;
};

}  // namespace zarvo

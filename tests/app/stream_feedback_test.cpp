// The progress line of a stream: its text (counts, the rate over the whole run, the time elapsed), cut to a
// terminal's width, and drawn on a real terminal (tmux) beside a trace and typed lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/stream_feedback.h"
#include "broker_fixture.h"
#include "command_namespace.h"

using namespace zarvo;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(StreamProgressText, ShowsCountsRateAndElapsedTime) {
    struct Case {
        StreamCounts counts;
        std::chrono::steady_clock::duration elapsed;
        const char* text;
    };
    const Case cases[] = {
        {{0, 0}, seconds(0), "lines read 0, delivered 0, 0.0 lines/s, elapsed 0:00"},
        {{12, 10}, milliseconds(4000), "lines read 12, delivered 10, 2.5 lines/s, elapsed 0:04"},
        {{100000, 99936}, seconds(59 * 60 + 59), "lines read 100000, delivered 99936, 27.8 lines/s, elapsed 59:59"},
        {{7, 7}, seconds(3725), "lines read 7, delivered 7, 0.0 lines/s, elapsed 1:02:05"},
        {{1, 1}, seconds(1000 * 3600), "lines read 1, delivered 1, 0.0 lines/s, elapsed 1000:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(StreamProgress::text(c.counts, c.elapsed), c.text);
}

TEST(StreamProgressText, IsCutShortOfTheTerminalsLastColumn) {
    const std::string text = "lines read 12, delivered 10";  // 27 characters
    EXPECT_EQ(StreamProgress::fitted(text, 0), text);
    EXPECT_EQ(StreamProgress::fitted(text, 80), text);
    EXPECT_EQ(StreamProgress::fitted(text, 28), text);
    EXPECT_EQ(StreamProgress::fitted(text, 27), "lines read 12, delivered 1");
    EXPECT_EQ(StreamProgress::fitted(text, 11), "lines read");
    EXPECT_EQ(StreamProgress::fitted(text, 1), "");
}

// A script that writes a line every 0.15 s into a stream, so that the line is drawn between them.
const std::string SLOW_LINES = "for i in 1 2 3 4 5; do echo line$i; sleep 0.1; done";

class StreamTerminal : public BrokerCommandTest {
protected:
    // Runs `command` (sh) in a detached tmux window `columns` wide, and `typed` beside it to send it keys
    // ($tmux runs tmux on the window's server). The screen once `command` ended is in screen.txt; the
    // first one that showed the progress line, if any, in drawn.txt.
    void run_on_terminal(const std::string& command, int columns, const std::string& typed = "") {
        write_file_bytes(dir_ / "command.sh", command);
        run(PEER + R"sh(
tmux="tmux -S $DIR/tmux.sock"
$tmux new-session -d -x )sh" +
            std::to_string(columns) + R"sh( -y 40 "sh $DIR/command.sh; echo \$? >$DIR/status; sleep 60"
)sh" + typed +
            R"sh(
n=0
until [ -s "$DIR/status" ]; do
    $tmux capture-pane -p >"$DIR/now.txt"
    if [ ! -s "$DIR/drawn.txt" ] && grep -q 'lines read' "$DIR/now.txt"; then cp "$DIR/now.txt" "$DIR/drawn.txt"; fi
    n=$((n + 1)); [ "$n" -le 1000 ] || { echo "the command did not end" >&2; exit 89; }
    sleep 0.01
done
$tmux capture-pane -p >"$DIR/screen.txt"
$tmux kill-server
)sh");
    }

    // The rows of a screen that hold anything.
    std::vector<std::string> rows(const std::string& name) const {
        std::vector<std::string> found;
        std::istringstream in(file(name));
        for (std::string row; std::getline(in, row);) {
            if (!row.empty()) found.push_back(row);
        }
        return found;
    }

    const std::string PEER = "peer=\"-h 127.0.0.1 -p 1883 -u " + PEER_USER.name + " -P " + PEER_USER.password + "\"\n";
};

// Each packet's line is written above the progress line, which comes back under it: no row of the
// screen holds both.
TEST_F(StreamTerminal, TheTraceGoesAboveTheProgressLine) {
    run_on_terminal("{ " + SLOW_LINES + "; } | \"$ZARVOCTL\" pub --user alice -t s --stdin-lines --debug >pub.out",
                    200);
    EXPECT_EQ(file("status"), "0\n");
    EXPECT_NE(file("drawn.txt").find("lines read"), std::string::npos) << "the line was never drawn";
    const std::vector<std::string> screen = rows("screen.txt");
    EXPECT_GE(screen.size(), 9u) << file("screen.txt");
    for (const std::string& row : screen) EXPECT_EQ(row.rfind("debug: ", 0), 0u) << file("screen.txt");
}

// On a terminal narrower than the line, the line is cut to one row, and clearing it leaves nothing.
TEST_F(StreamTerminal, TheLineFitsANarrowTerminal) {
    run_on_terminal("{ " + SLOW_LINES + "; } | \"$ZARVOCTL\" pub --user alice -t s --stdin-lines >pub.out", 24);
    EXPECT_EQ(file("status"), "0\n");
    const std::vector<std::string> drawn = rows("drawn.txt");
    ASSERT_EQ(drawn.size(), 1u) << file("drawn.txt");
    EXPECT_EQ(drawn[0].rfind("lines read ", 0), 0u);
    EXPECT_LT(drawn[0].size(), 24u);
    EXPECT_EQ(rows("screen.txt"), std::vector<std::string>{}) << file("screen.txt");
}

// Lines typed on the terminal the line would be drawn on: no line is drawn, the typing stays as typed.
TEST_F(StreamTerminal, NoLineWhileTheLinesAreTypedOnTheSameTerminal) {
    run_on_terminal("\"$ZARVOCTL\" pub --user alice -t s --stdin-lines >pub.out", 200, R"sh(
mosquitto_sub $peer -i watcher -t sandbox/alice/s -C 2 >got.txt &
wait_log 'watcher 0 sandbox/alice/s'
got() {
    n=0
    until [ "$(wc -l <got.txt)" -ge "$1" ]; do
        n=$((n + 1)); [ "$n" -le 500 ] || { echo "line $1 did not arrive" >&2; exit 88; }
        sleep 0.01
    done
}
$tmux send-keys one Enter
got 1
sleep 0.1
$tmux send-keys two Enter
got 2
sleep 0.1
$tmux send-keys C-d
)sh");
    EXPECT_EQ(file("status"), "0\n");
    EXPECT_EQ(file("got.txt"), "one\ntwo\n");
    EXPECT_EQ(file("drawn.txt"), "<missing>");
    EXPECT_EQ(rows("screen.txt"), (std::vector<std::string>{"one", "two"})) << file("screen.txt");
}

}  // namespace

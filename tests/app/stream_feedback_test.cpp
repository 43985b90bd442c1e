// The text of a stream's progress line: counts, the rate over the whole run, and the time elapsed.
#include <gtest/gtest.h>

#include "app/stream_feedback.h"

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

}  // namespace

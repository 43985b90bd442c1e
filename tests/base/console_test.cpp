// Bounded writes to standard output: a write that starts after its end still goes out where the
// descriptor takes it at once, and one a reader holds back ends at its bound.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/console.h"

using namespace zarvo;

namespace {

using Clock = std::chrono::steady_clock;

TEST(WriteAllUntil, AWriteThatStartsAfterItsEndStillGoesWhereItIsTakenAtOnce) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    EXPECT_TRUE(write_all_until(null, std::string(100000, 'x'), Clock::now() - std::chrono::seconds(1)));
    ::close(null);

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    EXPECT_TRUE(write_all_until(pipe[1], "line\n", Clock::now()));
    // Read without waiting: what was not written is not waited for.
    ASSERT_EQ(::fcntl(pipe[0], F_SETFL, O_NONBLOCK), 0);
    char got[8] = {};
    EXPECT_EQ(::read(pipe[0], got, sizeof got), 5);
    EXPECT_EQ(std::string(got), "line\n");
    ::close(pipe[0]);
    ::close(pipe[1]);
}

TEST(WriteAllUntil, AReaderThatHoldsItBackEndsItAtItsBound) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const auto start = Clock::now();
    // More than the pipe holds, and nobody reads.
    errno = 0;
    EXPECT_FALSE(write_all_until(pipe[1], std::string(1 << 20, 'x'), start + std::chrono::milliseconds(50)));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
    // Already past its end, it gives up as soon as the reader holds it back.
    errno = 0;
    EXPECT_FALSE(write_all_until(pipe[1], std::string(1 << 20, 'x'), Clock::now() - std::chrono::seconds(1)));
    EXPECT_EQ(errno, ETIMEDOUT);
    ::close(pipe[0]);
    ::close(pipe[1]);
}

}  // namespace

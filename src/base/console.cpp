#include "base/console.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/time.h>
#include <unistd.h>

#include "base/ending_signals.h"

namespace zarvo {

namespace {

// A write that a signal cut short, with nothing or part of it written, while the command is ending on
// Ctrl-C or SIGTERM: it gives up rather than wait on a reader that may never read.
bool ending_cut(ssize_t written, std::size_t asked) {
    if (ending_signal_caught() == 0) return false;
    if (written >= 0 && static_cast<std::size_t>(written) == asked) return false;
    errno = EINTR;
    return true;
}

}  // namespace

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno != EINTR) return false;
        if (ending_cut(written, text.size())) return false;
        if (written < 0) continue;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

namespace {

extern "C" void interrupt_write(int) {}

// The handler only interrupts: no SA_RESTART, so a blocked write returns with what it wrote or EINTR.
bool timer_signal_interrupts() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = interrupt_write;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        return ::sigaction(SIGALRM, &action, nullptr) == 0 && ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr) == 0;
    }();
    return installed;
}

// The timer fires at `left`, then every 10 ms: a signal that came just before the write began to wait
// comes again.
void arm_timer(std::chrono::microseconds left) {
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    timer.it_interval.tv_usec = 10000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

void disarm_timer() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
}

}  // namespace

bool write_all_until(int fd, std::string_view text, std::chrono::steady_clock::time_point until) {
    if (!timer_signal_interrupts()) return write_all(fd, text);
    // Called at or past the end, the write still gets a moment: a file, /dev/null or a reader with room
    // takes it at once, and only a reader that holds it back makes it fail.
    until = std::max(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    while (!text.empty()) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        arm_timer(left);
        const ssize_t written = ::write(fd, text.data(), text.size());
        const int error = errno;
        disarm_timer();
        if ((written >= 0 || error == EINTR) && ending_cut(written, text.size())) return false;
        if (written < 0) {
            if (error == EINTR) continue;
            errno = error;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace zarvo

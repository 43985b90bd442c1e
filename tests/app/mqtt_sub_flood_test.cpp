// zarvoctl sub, as a user runs it, against a peer that sends faster than standard output is read: while
// nobody reads, memory stays bounded and the flood waits in the socket; once somebody reads, the lines
// flow again. The built-in host is a scripted peer on port 1883 inside a private network namespace.
// Needs root.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "broker_fixture.h"
#include "private_network.h"
#include "scripted_peer.h"
#include "test_support.h"


namespace {

using Clock = std::chrono::steady_clock;

// Far above what a subscriber needs, far below what keeping a flood in memory takes.
constexpr std::size_t RSS_BOUND_KIB = 64 * 1024;

// Messages of `qos` to sandbox/alice/x as fast as the socket takes them, until the client is gone; what
// it sends back (acknowledgements) is read on a thread of its own and dropped.
void flood(PeerLink& link, std::uint8_t qos) {
    accept_subscription(link);
    std::thread drain([fd = link.fd()] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    const std::string payload(100, 'p');
    std::string burst;
    for (int id = 1; id <= 1000; ++id) {
        const std::size_t remaining = 2 + 15 + (qos > 0 ? 2 : 0) + payload.size();
        burst += static_cast<char>(0x30 | (qos << 1));
        burst += static_cast<char>(remaining);
        burst += std::string("\x00\x0fsandbox/alice/x", 17);
        if (qos > 0) burst += {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
        burst += payload;
    }
    while (link.send(burst)) {
    }
    drain.join();
}

// Runs `sub` with `args` against the flood: first unread for a while, then read for a while. Gives the
// peak resident memory seen and the bytes read, as "peak_kib=P read=R".
std::string subscribe_to_flood(std::uint8_t qos, const std::vector<std::string>& args) {
    TempDir profiles;
    write_sandbox_profile(profiles.path(), "alice", "dev", "tok");
    ScriptedPeer peer([qos](PeerLink& link) { flood(link, qos); }, 0, 1883);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    std::vector<std::string> argv = {zarvoctl_binary(),  "sub", "--user", "alice", "-t", "x", "--qos",
                                     std::to_string(qos)};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string root = "ZARVO_SANDBOX_PROFILE_ROOT=" + profiles.path();
    std::vector<char*> arg_pointers, env_pointers = {const_cast<char*>(root.c_str()), nullptr};
    for (std::string& arg : argv) arg_pointers.push_back(arg.data());
    arg_pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(null, 2);
        ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::size_t peak = 0;
    std::size_t read = 0;
    const auto sample = [&] { peak = std::max(peak, resident_kib(pid)); };
    // Nobody reads: the flood must wait in the socket, not in the subscriber.
    for (const auto until = Clock::now() + std::chrono::milliseconds(1500);
         Clock::now() < until && peak < RSS_BOUND_KIB;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sample();
    }
    // Then the lines are read as fast as they come.
    auto next_sample = Clock::now();
    for (const auto until = Clock::now() + std::chrono::milliseconds(1000);
         Clock::now() < until && peak < RSS_BOUND_KIB;) {
        pollfd target{out[0], POLLIN, 0};
        char buffer[65536];
        if (::poll(&target, 1, 20) == 1) {
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            read += static_cast<std::size_t>(got);
        }
        if (Clock::now() >= next_sample) {
            sample();
            next_sample = Clock::now() + std::chrono::milliseconds(20);
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    return "peak_kib=" + std::to_string(peak) + " read=" + std::to_string(read);
}

TEST(SubFlood, MemoryStaysBoundedWhileNobodyReadsAndLinesFlowOnceSomebodyDoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
    struct Case {
        std::uint8_t qos;
        std::vector<std::string> args;
    };
    const Case cases[] = {{0, {}}, {1, {"--json"}}};
    // Each case in a process and network namespace of its own: side by side.
    std::vector<std::future<std::string>> outcomes;
    for (const Case& c : cases) {
        outcomes.push_back(std::async(std::launch::async, [&c] {
            return run_with_slow_name_server({ZARVO_SANDBOX_HOST, {}},
                                             [&c] { return subscribe_to_flood(c.qos, c.args); });
        }));
    }
    for (auto& pending : outcomes) {
        const std::string outcome = pending.get();
        std::size_t peak = 0, read = 0;
        ASSERT_EQ(std::sscanf(outcome.c_str(), "peak_kib=%zu read=%zu", &peak, &read), 2) << outcome;
        EXPECT_GT(peak, 0u) << outcome;
        EXPECT_LT(peak, RSS_BOUND_KIB) << outcome;
        EXPECT_GT(read, 1024u * 1024u) << outcome;
    }
}

}  // namespace

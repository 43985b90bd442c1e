// zarvoctl sub --ws, as a user runs it, against WebSocket servers that push what the protocol allows to its
// edges: one that floods pings and never reads, and one that batches 10,000 messages into large frames. The
// built-in host is a scripted peer on port 8083 inside a private network namespace. Needs root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "broker_fixture.h"
#include "private_network.h"
#include "scripted_peer.h"
#include "test_support.h"
#include "ws_fixture.h"


namespace {

using Clock = std::chrono::steady_clock;

// Far above what a subscriber needs, far below what keeping a flood's answers in memory takes.
constexpr std::size_t RSS_BOUND_KIB = 64 * 1024;

// Upgrades, accepts the CONNECT and acknowledges the SUBSCRIBE, all in frames.
void accept_websocket_subscription(PeerLink& link) {
    upgrade_and_take_connect(link);
    link.send(frame(0x82, CONNACK_OK));
    const auto subscribe = read_frame(link);
    if (!subscribe || subscribe->payload.size() < 4) return;
    link.send(frame(0x82, std::string("\x90\x03", 2) + subscribe->payload.substr(2, 2) + std::string(1, '\x00')));
}

struct SubRun {
    std::size_t peak_kib = 0;
    int status = -1;  // the exit status; -1 when it had to be killed
    long elapsed_ms = 0;
    std::string out;
};

// Runs `sub --ws` with `args` against `script` on the built-in host's port 8083, sampling its resident memory;
// killed once that passes the bound or after 20 s. Gives "peak_kib=P status=S elapsed_ms=E" and the output.
std::string run_sub(const std::function<void(PeerLink&)>& script, const std::vector<std::string>& args) {
    TempDir dir;
    write_sandbox_profile(dir / "profiles", "alice", "dev", "tok");
    const std::string out_path = dir / "sub.out";
    SubRun run;
    {
        ScriptedPeer peer(script, 0, 8083);
        std::vector<std::string> argv = {zarvoctl_binary(), "sub", "--user", "alice", "-t", "x", "--ws"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string root = "ZARVO_SANDBOX_PROFILE_ROOT=" + (dir / "profiles");
        std::vector<char*> arg_pointers, env_pointers = {const_cast<char*>(root.c_str()), nullptr};
        for (std::string& arg : argv) arg_pointers.push_back(arg.data());
        arg_pointers.push_back(nullptr);
        // Closed by the exec: memory is sampled from then on, not while the child is still a copy of this process.
        int exec_seen[2];
        if (::pipe2(exec_seen, O_CLOEXEC) != 0) return "no pipe";
        const auto start = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(null, 2);
            ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
            ::_exit(127);
        }
        ::close(exec_seen[1]);
        char byte;
        while (::read(exec_seen[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(exec_seen[0]);
        int status = 0;
        for (;;) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            run.peak_kib = std::max(run.peak_kib, resident_kib(pid));
            if (run.peak_kib >= RSS_BOUND_KIB || Clock::now() - start > std::chrono::seconds(20)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        run.elapsed_ms =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
    return "peak_kib=" + std::to_string(run.peak_kib) + " status=" + std::to_string(run.status) +
           " elapsed_ms=" + std::to_string(run.elapsed_ms) + "\n" + read_file_bytes(out_path);
}

SubRun parse(const std::string& outcome) {
    SubRun run;
    std::sscanf(outcome.c_str(), "peak_kib=%zu status=%d elapsed_ms=%ld", &run.peak_kib, &run.status, &run.elapsed_ms);
    // The output sits between the figures' line and the name server's count.
    const std::size_t newline = outcome.find('\n');
    const std::size_t answered = outcome.rfind("\nanswered: ");
    if (newline != std::string::npos && answered != std::string::npos && answered >= newline) {
        run.out = outcome.substr(newline + 1, answered - newline - 1);
    }
    return run;
}

TEST(SubWsFlood, APingFloodNeverReadKeepsMemoryFlatAndEndsWithinTheWait) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
    const std::string outcome = run_with_slow_name_server({ZARVO_SANDBOX_HOST, {}}, [] {
        return run_sub(
            [](PeerLink& link) {
                accept_websocket_subscription(link);
                // The longest pings: each pong owed costs the most.
                std::string pings;
                for (int i = 0; i < 512; ++i) pings += frame(0x89, std::string(125, 'p'));
                while (link.send(pings)) {
                }
            },
            {"--wait", "0.5"});
    });
    const SubRun run = parse(outcome);
    EXPECT_GT(run.peak_kib, 0u) << outcome;
    EXPECT_LT(run.peak_kib, RSS_BOUND_KIB) << outcome;
    // --wait without a count ends in success; the flood delays the end by no more than a moment.
    EXPECT_EQ(run.status, 0) << outcome;
    EXPECT_LT(run.elapsed_ms, 2500) << outcome;
    EXPECT_EQ(run.out, "") << outcome;
}

// 10,000 messages, some of 6,000 bytes, in frames of up to 300 KB cut wherever the byte count falls: inside a
// packet, inside its length field, between packets.
TEST(SubWsFlood, TenThousandMessagesInLargeFramesArrive) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
    constexpr int COUNT = 10000;
    std::string stream, expected;
    for (int i = 0; i < COUNT; ++i) {
        const std::string payload = i % 50 == 0 ? std::string(6000, 'z') : "line " + std::to_string(i);
        const std::string topic = "sandbox/alice/x";
        std::string packet(1, '\x30');
        for (std::size_t remaining = 2 + topic.size() + payload.size();;) {
            const auto byte = static_cast<char>(remaining % 128);
            remaining /= 128;
            packet += remaining > 0 ? static_cast<char>(byte | 0x80) : byte;
            if (remaining == 0) break;
        }
        stream += packet + '\x00' + static_cast<char>(topic.size()) + topic + payload;
        expected += payload + "\n";
    }
    const std::string outcome = run_with_slow_name_server({ZARVO_SANDBOX_HOST, {}}, [&] {
        return run_sub(
            [&](PeerLink& link) {
                accept_websocket_subscription(link);
                std::string frames;
                static constexpr std::size_t CUTS[] = {300'000, 1, 65'536, 2, 100'000, 70'001, 3};
                for (std::size_t at = 0, turn = 0; at < stream.size(); ++turn) {
                    const std::size_t size = std::min(CUTS[turn % std::size(CUTS)], stream.size() - at);
                    frames += frame(0x82, std::string_view(stream).substr(at, size));
                    at += size;
                }
                link.send(frames);
                receive_bytes(link, 1 << 20);
            },
            {"-n", std::to_string(COUNT), "--qos", "0"});
    });
    const SubRun run = parse(outcome);
    EXPECT_EQ(run.status, 0) << outcome.substr(0, 200);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), COUNT);
    EXPECT_TRUE(run.out == expected) << run.out.substr(0, 200);
}

}  // namespace

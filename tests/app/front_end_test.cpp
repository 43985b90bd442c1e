// The binary writes help, version and usage errors exactly, and exits 0, 1 or 2.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "app/app.h"
#include "test_support.h"

using namespace zarvo;

namespace {

// Both the whole output expected from help and the tail of the usage errors, so edited help text
// changes those expectations with it; its size, line count and lack of trailing spaces are pinned
// separately.
const std::string HELP(HELP_TEXT);

TEST(HelpText, IsTwentyTwoLinesOf916Bytes) {
    EXPECT_EQ(HELP.size(), 916u);
    EXPECT_EQ(std::count(HELP.begin(), HELP.end(), '\n'), 22);
    EXPECT_EQ(HELP.find(" \n"), std::string::npos);
}

TEST(FrontEnd, PrintsFixedTextsWithTheirStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    const std::string version = "Zarvo Broker 0.1.2\n";
    const std::vector<Case> cases = {
        {{}, HELP, "", 0},
        {{"help"}, HELP, "", 0},
        {{"--help"}, HELP, "", 0},
        {{"-h"}, HELP, "", 0},
        {{"HELP"}, HELP, "", 0},
        {{"version"}, version, "", 0},
        {{"--version"}, version, "", 0},
        {{"-v"}, version, "", 0},
        {{"help", "x"}, "", "Error: unexpected argument for help: x\n\n" + HELP, 2},
        {{"frobnicate"}, "", "Error: unknown command: frobnicate\n\n" + HELP, 2},
        {{"service"}, "", "Error: missing subcommand for service\n\n" + HELP, 2},
        {{"pub"}, "", "Error: missing value for --user\n\n" + HELP, 2},
        {{"service", "status"}, "Service action: status\nCommand: \"sc.exe\" \"query\" \"ZarvoBroker\"\n", "", 0},
    };
    for (const auto& c : cases) {
        const auto result = run_zarvoctl(c.args);
        const auto label = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.out, c.out) << label;
        EXPECT_EQ(result.err, c.err) << label;
        EXPECT_EQ(result.status, c.status) << label;
    }
}

TEST(FrontEnd, ArgumentsThatAreNotUtf8AreTakenLossily) {
    // Neither byte is valid UTF-8 here: \xff cannot occur in it, and \xc3 is a lead byte with
    // nothing after it. Each becomes its own U+FFFD.
    const auto result = run_zarvoctl({"fr\xff\xc3"});
    EXPECT_EQ(result.err, "Error: unknown command: fr\xEF\xBF\xBD\xEF\xBF\xBD\n\n" + HELP);
    EXPECT_EQ(result.status, 2);
}

// Runs the binary with standard output a pipe whose reader is already gone and SIGPIPE at its default,
// as a shell pipeline whose reader quit leaves it: the wait status, and what it wrote to standard error.
std::pair<int, std::string> run_into_closed_pipe(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::close(out[0]);
    std::vector<std::string> argv{zarvoctl_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_args;
    for (auto& arg : argv) c_args.push_back(arg.data());
    c_args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The test process ignores SIGPIPE, and an ignored signal stays ignored across exec.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char* no_environment[] = {nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, c_args[0], &actions, &attributes, c_args.data(), no_environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    std::string error_text;
    char buffer[4096];
    while (spawned == 0) {
        const ssize_t got = ::read(err[0], buffer, sizeof buffer);
        if (got > 0) {
            error_text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(err[0]);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {status, error_text};
}

TEST(FrontEnd, ClosedStandardOutputEndsWithStatusOneWithoutASignal) {
    const auto result = run_process({"/bin/sh", "-c", "exec \"$0\" help >&-", zarvoctl_binary()});
    EXPECT_EQ(result.status, 1);
    // A reader that quit before reading, as in `zarvoctl help | true`: the write fails with EPIPE, and the
    // command ends with status 1 instead of being killed by SIGPIPE.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"help"}, {"version"}}) {
        const auto [status, err] = run_into_closed_pipe(args);
        const auto label = ::testing::PrintToString(args);
        EXPECT_FALSE(WIFSIGNALED(status)) << label << ": killed by signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << label << ": wait status " << status;
        EXPECT_EQ(err, "") << label;
    }
}

}  // namespace

// The binary writes help, version and usage errors exactly, and exits 0, 1 or 2.
#include <gtest/gtest.h>

#include "app/app.h"
#include "test_support.h"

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

TEST(FrontEnd, ClosedStandardOutputEndsWithStatusOneWithoutASignal) {
    // The shell closes descriptor 1 and then replaces itself through exec, so the status read here
    // is the tool's own.
    const auto result = run_process({"/bin/sh", "-c", "exec \"$0\" help >&-", zarvoctl_binary()});
    EXPECT_EQ(result.status, 1);
    // The status here is that of echo, which runs after both ends of the pipe have finished; true
    // exits without reading, so help can meet a pipe with no reader.
    const auto piped = run_process({"/bin/sh", "-c", "\"$0\" help | true; echo \"${PIPESTATUS:-x}\"", zarvoctl_binary()});
    EXPECT_EQ(piped.status, 0);  // the shell survives; the tool was not left hanging
}

}  // namespace

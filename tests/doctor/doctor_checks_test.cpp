// path_check passes only for an existing directory; the four listener ports must differ.
#include <gtest/gtest.h>

#include <unistd.h>

#include "doctor/diagnostics.h"
#include "test_support.h"

using namespace zarvo;

namespace {

// Calls two doctor checks directly, without running the program. path_check turns a path into a
// pass or a warning, ports_check turns four ports into a pass or a failure, and both explain the
// result in a detail text that is compared in full.
TEST(PathCheck, OnlyAnExistingDirectoryPasses) {
    TempDir dir;
    write_file_bytes(dir / "file", "x");
    ::symlink(dir.path().c_str(), (dir / "link").c_str());
    ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
    // Symbolic links are followed, so a link to a directory passes and a dangling one does not.
    // The empty path and a path below a regular file must also give a warning.
    const std::vector<std::pair<std::string, CheckStatus>> cases = {
        {dir.path(), CheckStatus::Pass},          {dir / "link", CheckStatus::Pass},
        {dir / "missing", CheckStatus::Warn},     {dir / "file", CheckStatus::Warn},
        {dir / "dangling", CheckStatus::Warn},    {dir / "file/below", CheckStatus::Warn},
        {"", CheckStatus::Warn},
    };
    for (const auto& [path, status] : cases) {
        const auto check = path_check("data_path", path);
        EXPECT_EQ(check.name, "data_path");
        EXPECT_EQ(check.status, status) << path;
        EXPECT_EQ(check.detail, (status == CheckStatus::Pass ? "directory exists: " : "directory missing: ") + path);
    }
}

TEST(PortsCheck, AllFourMustDiffer) {
    auto check = ports_check({1883, 8883, 8083, 8084});
    EXPECT_EQ(check.status, CheckStatus::Pass);
    EXPECT_EQ(check.detail, "mqtt=1883, mqtts=8883, ws=8083, wss=8084");
    // The equal ports sit in different places. In {1, 2, 3, 1} only the first and last match, so
    // comparing neighbours would not be enough.
    for (const ListenerPorts& ports : {ListenerPorts{1, 2, 3, 3}, ListenerPorts{1, 2, 3, 1}, ListenerPorts{5, 5, 5, 5}}) {
        check = ports_check(ports);
        EXPECT_EQ(check.status, CheckStatus::Fail);
        EXPECT_EQ(check.detail, "configured listener ports must be unique");
    }
}

}  // namespace

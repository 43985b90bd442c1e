// `cmake --install` puts the program, its manual page and the three shell completions where
// their readers look, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "test_support.h"


namespace {

// Installs the build into a temporary root, compares the set of files found there with the full
// expected list, then checks modes, runs the installed program and compares the bash completion
// with its source. Paths are taken relative to the root, so the list does not depend on the
// temporary name. Equal sets rule out extra files as well as missing ones.
std::set<std::string> regular_files_under(const std::string& root) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.insert(std::filesystem::relative(entry.path(), root).string());
    }
    return files;
}

TEST(Install, PlacesProgramManualAndCompletionsUnderThePrefix) {
    TempDir dest;
    RunOptions options;
    // CMake puts DESTDIR in front of the prefix, so /usr/bin lands below the temporary directory
    // and the real /usr is not written to.
    options.env.push_back("DESTDIR=" + dest.path());
    const auto install = run_process({"/usr/bin/env", "cmake", "--install", ZARVO_BUILD_DIR, "--prefix", "/usr"}, options);
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    const std::set<std::string> expected = {
        "usr/bin/zarvoctl",
        "usr/share/man/man1/zarvoctl.1",
        "usr/share/bash-completion/completions/zarvoctl",
        "usr/share/zsh/site-functions/_zarvoctl",
        "usr/share/fish/vendor_completions.d/zarvoctl.fish",
    };
    EXPECT_EQ(regular_files_under(dest.path()), expected);

    // The mask keeps the execute bits of owner, group and others, and all three must be set.
    EXPECT_EQ(file_mode(dest / "usr/bin/zarvoctl") & 0111, 0111u);
    EXPECT_EQ(file_mode(dest / "usr/share/man/man1/zarvoctl.1"), 0644u);
    const auto version = run_process({dest / "usr/bin/zarvoctl", "version"});
    EXPECT_EQ(version.out, "Zarvo Broker 0.1.2\n");
    EXPECT_EQ(read_file_bytes(dest / "usr/share/bash-completion/completions/zarvoctl"),
              read_file_bytes(std::string(ZARVO_SOURCE_DIR) + "/completions/zarvoctl.bash"));
}

}  // namespace

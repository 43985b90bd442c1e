// sandbox profile list, run as the real binary against temporary profile roots.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"


namespace {

// Distinctive, so that any place it leaks into is found.
const std::string TOKEN = "tok-5d81e0b7c4";

// Runs zarvoctl with PATH and `env` as its whole environment; the token must appear nowhere.
ProcessResult zarvoctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    RunOptions options;
    options.env.insert(options.env.end(), env.begin(), env.end());
    auto result = run_zarvoctl(args, options);
    EXPECT_EQ(result.out.find(TOKEN), std::string::npos);
    EXPECT_EQ(result.err.find(TOKEN), std::string::npos);
    return result;
}

ProcessResult list(const std::string& root) { return zarvoctl({"sandbox", "profile", "list", "--profile-root", root}); }

// A profile as init writes it, through the binary: with a token, a credential file too.
void init(const TempDir& root, const std::string& user, const std::vector<std::string>& extra = {},
          bool with_token = false) {
    std::vector<std::string> args{"sandbox", "profile", "init", "--user", user, "--profile-root", root.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env;
    if (with_token) env.push_back("ZARVO_SANDBOX_CREDENTIAL_TOKEN=" + TOKEN);
    ASSERT_EQ(zarvoctl(args, env).status, 0) << user;
}

std::string block(const std::string& user, const std::string& client_id, const std::string& state) {
    return "user=" + user + "\nnamespace=sandbox/" + user + "\nclient_id=" + client_id + "\ncredential_state=" + state +
           "\n";
}

TEST(SandboxProfileList, AnEmptyOrAbsentRootListsNothingAndSucceeds) {
    TempDir root;
    for (const auto& path : {root.path(), root / "not-there", root / "not-there/either"}) {
        const auto result = list(path);
        EXPECT_EQ(result.out, "") << path;
        EXPECT_EQ(result.err, "") << path;
        EXPECT_EQ(result.status, 0) << path;
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));  // nothing is created
}

TEST(SandboxProfileList, OneBlockPerProfileSortedByUserBytewise) {
    TempDir root;
    init(root, "alice", {"--client-id", "dev"}, true);
    init(root, "zed");
    init(root, "Bob");
    init(root, "\xC3\xA9mile", {"--client-id", "\xC3\xA9-1"});
    // Present means a regular file there: it is never read, so not even TOML is needed.
    write_file_bytes(root / "zed/credentials.toml", "not toml at all\n");
    std::filesystem::create_directories(root / "Bob/credentials.toml");

    // Not profiles: no profile.toml, a profile.toml that is no file, a plain file, credentials alone.
    std::filesystem::create_directories(root / "carol/logs");
    std::filesystem::create_directories(root / "dave/profile.toml");
    write_file_bytes(root / "erin", "client_id = \"x\"\n");
    std::filesystem::create_directories(root / "frank");
    write_file_bytes(root / "frank/credentials.toml", "token = \"" + TOKEN + "\"\n");

    const auto result = list(root.path());
    // Upper case before lower case, and the UTF-8 name (first byte 0xC3) last.
    EXPECT_EQ(result.out, block("Bob", "Bob", "missing") + "\n" + block("alice", "dev", "present-redacted") + "\n" +
                              block("zed", "zed", "present-redacted") + "\n" +
                              block("\xC3\xA9mile", "\xC3\xA9-1", "missing"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST(SandboxProfileList, TheRootIsChosenAsForTheOtherProfileCommands) {
    TempDir home, env_root, given;
    const auto profile = [](const std::string& dir, const std::string& user) {
        std::filesystem::create_directories(dir + "/" + user);
        write_file_bytes(dir + "/" + user + "/profile.toml", "client_id = \"" + user + "\"\n");
    };
    profile(home / ".zarvo/sandbox", "homeuser");
    profile(env_root.path(), "envuser");
    profile(given.path(), "given");

    const std::vector<std::string> args{"sandbox", "profile", "list"};
    EXPECT_EQ(zarvoctl(args, {"HOME=" + home.path()}).out, block("homeuser", "homeuser", "missing"));
    const std::vector<std::string> both{"HOME=" + home.path(), "ZARVO_SANDBOX_PROFILE_ROOT=" + env_root.path()};
    EXPECT_EQ(zarvoctl(args, both).out, block("envuser", "envuser", "missing"));
    EXPECT_EQ(zarvoctl({"sandbox", "profile", "list", "--profile-root", given.path()}, both).out,
              block("given", "given", "missing"));

    // An empty root is the current folder, as for every profile command.
    RunOptions in_given;
    in_given.env.push_back("ZARVO_SANDBOX_PROFILE_ROOT=");
    in_given.cwd = given.path();
    EXPECT_EQ(run_zarvoctl(args, in_given).out, block("given", "given", "missing"));
}

// A profile that cannot be read is named on standard error with the reason pub would give; the others are
// still listed and the status is 1, so a script notices.
TEST(SandboxProfileList, UnreadableProfilesAreReportedAndTheRestListed) {
    struct Broken {
        std::string user;
        std::string profile;
        std::string reason;
    };
    const std::vector<Broken> cases = {
        {"b1", "username = \"b1\"\n", "invalid profile: missing client_id in profile.toml"},
        {"b2", "client_id = 7\n", "invalid profile: missing client_id in profile.toml"},
        {"b3", "client_id = \"x\nname = 1\n",
         "invalid profile: TOML parse error at line 1, column 15\n  |\n1 | client_id = \"x\n  |               ^\n"},
        {"b4", "client_id = \"\xFF\"\n", "invalid profile: stream did not contain valid UTF-8"},
        {"b5", std::string(1024 * 1024 + 1, '#'), "invalid profile: file is larger than the 1 MiB limit"},
        // A line break or other control character would end the key=value line early.
        {"b6", "client_id = \"dev\\nuser=mallory\"\n",
         "invalid profile: client_id in profile.toml holds a control character"},
        {"b7", "client_id = \"dev\\u0085\"\n", "invalid profile: client_id in profile.toml holds a control character"},
        {"b+8", "client_id = \"x\"\n", "invalid profile: sandbox username contains invalid topic characters: b+8"},
        {"b\n9", "client_id = \"x\"\n",
         "invalid profile: the user name is not valid UTF-8 or holds a control character"},
        {"b\xFF", "client_id = \"x\"\n",
         "invalid profile: the user name is not valid UTF-8 or holds a control character"},
        // Not even with the topic characters it also holds may it reach the terminal as it is.
        {"b+\x1b[2J", "client_id = \"x\"\n",
         "invalid profile: the user name is not valid UTF-8 or holds a control character"},
    };
    TempDir root;
    init(root, "alice", {}, true);
    for (const auto& c : cases) {
        std::filesystem::create_directories(root / c.user);
        write_file_bytes(root / (c.user + "/profile.toml"), c.profile);
        write_file_bytes(root / (c.user + "/credentials.toml"), "token = \"" + TOKEN + "\"\n");
    }
    init(root, "zoe");

    const auto result = list(root.path());
    EXPECT_EQ(result.out, block("alice", "alice", "present-redacted") + "\n" + block("zoe", "zoe", "missing"));
    EXPECT_EQ(result.status, 1);
    for (const auto& c : cases) {
        // The TOML reader's own message follows the marker line; its wording is the reader's.
        // Names are shown printable: lossy UTF-8, control characters as their code points.
        std::string shown_user = c.user == "b\xFF" ? "b\xEF\xBF\xBD" : c.user;
        if (c.user == "b\n9") shown_user = "b\\x0a9";
        if (c.user == "b+\x1b[2J") shown_user = "b+\\x1b[2J";
        const std::string line = "Error: skipped sandbox profile " + root.path() + "/" + shown_user +
                                 "/profile.toml: " + c.reason + (c.user == "b3" ? "" : "\n");
        EXPECT_NE(result.err.find(line), std::string::npos) << c.user << "\n" << result.err;
    }
    // One entry per broken profile, in the order of their names.
    std::size_t entries = 0;
    for (auto at = result.err.find("Error: "); at != std::string::npos; at = result.err.find("Error: ", at + 1))
        ++entries;
    EXPECT_EQ(entries, cases.size());
    EXPECT_LT(result.err.find("/b\\x0a9/"), result.err.find("/b+8/"));
    EXPECT_LT(result.err.find("/b+8/"), result.err.find("/b1/"));
    EXPECT_LT(result.err.find("/b7/"), result.err.find("/b\xEF\xBF\xBD/"));
}

// A folder that cannot be searched may hold a profile: it is named as unreadable, not passed over. Run as
// a user without the power to ignore modes.
TEST(SandboxProfileList, FoldersThatCannotBeSearchedAreReported) {
    TempDir outer;
    const std::string root = outer / "root";
    for (const std::string user : {"alice", "bob", "carol"}) {
        ASSERT_EQ(zarvoctl({"sandbox", "profile", "init", "--user", user, "--profile-root", root}).status, 0);
    }
    std::vector<std::string> as_user;
    if (::geteuid() == 0) {
        ::chmod(outer.path().c_str(), 0711);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    const auto list_as_user = [&] {
        std::vector<std::string> argv = as_user;
        argv.insert(argv.end(), {zarvoctl_binary(), "sandbox", "profile", "list", "--profile-root", root});
        return run_process(argv);
    };
    const auto denied = [&](const std::string& user) {
        return "Error: skipped sandbox profile " + root + "/" + user +
               "/profile.toml: invalid profile: Permission denied (os error 13)\n";
    };
    ::chmod((root + "/bob").c_str(), 0000);
    ::chmod((root + "/carol").c_str(), 0600);
    const auto result = list_as_user();
    EXPECT_EQ(result.out, block("alice", "alice", "missing"));
    EXPECT_EQ(result.err, denied("bob") + denied("carol"));
    EXPECT_EQ(result.status, 1);

    // A root that can be read but not searched hides every profile in it.
    ::chmod(root.c_str(), 0644);
    const auto unsearchable = list_as_user();
    EXPECT_EQ(unsearchable.out, "");
    EXPECT_EQ(unsearchable.err, denied("alice") + denied("bob") + denied("carol"));
    EXPECT_EQ(unsearchable.status, 1);
    for (const std::string& dir : {root, root + "/bob", root + "/carol"}) ::chmod(dir.c_str(), 0755);
}

TEST(SandboxProfileList, ARootThatIsNoFolderIsAnError) {
    TempDir root;
    write_file_bytes(root / "file", "");
    const auto result = list(root / "file");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: Unable to list sandbox profiles\n\nfailed to read " + root.path() +
                              "/file: Not a directory (os error 20)\n");
    EXPECT_EQ(result.status, 1);
}

}  // namespace

// sandbox profile init and check, run as the real binary against temporary folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/inotify.h>
#include <unistd.h>

#include "test_support.h"


namespace {

// Distinctive, so that any place it leaks into is found.
const std::string TOKEN = "tok-7f3a91c2e5";
const std::string TOKEN_ENV = "ZARVO_SANDBOX_CREDENTIAL_TOKEN=" + TOKEN;
// The exact bytes init must write for TOKEN, the comment line included; the tests compare the
// whole file with it.
const std::string CREDENTIALS = "# Zarvo sandbox credentials (secret) - do not share\ntoken = \"" + TOKEN + "\"\n";

// Runs zarvoctl with PATH and `env` as its whole environment, under the given umask.
ProcessResult zarvoctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                       const std::string& umask = "022") {
    RunOptions options;
    options.env.insert(options.env.end(), env.begin(), env.end());
    // The shell exists only to set the umask. The binary is passed as $0 and the arguments as
    // "$@", so spaces, quotes and backslashes in them reach zarvoctl unchanged, and exec makes the
    // exit status zarvoctl's own.
    std::vector<std::string> argv{"/bin/sh", "-c", "umask " + umask + "; exec \"$0\" \"$@\"", zarvoctl_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv, options);
    // The leak check sits here so that it covers each run made through this helper, failures
    // included. Tests that use a longer or damaged token build it from TOKEN, so this search still
    // finds it.
    EXPECT_EQ(result.out.find(TOKEN), std::string::npos);
    EXPECT_EQ(result.err.find(TOKEN), std::string::npos);
    return result;
}

// Runs init for the fixed user alice, with `extra` after the required options. Tests that need
// another user or another umask call zarvoctl directly.
ProcessResult init(const TempDir& root, std::vector<std::string> extra, const std::vector<std::string>& env) {
    std::vector<std::string> args{"sandbox", "profile", "init", "--user", "alice", "--profile-root", root.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return zarvoctl(args, env);
}

// The lines both commands print for user alice under `root`.
std::string layout_lines(const std::string& root, const std::string& state) {
    // Only the state varies: the value line reads [redacted] even when no credential file exists,
    // so it tells nothing about the token.
    return "user=alice\nnamespace=sandbox/alice\nprofile_root=" + root + "\nprofile_dir=" + root +
           "/alice\nprofile_file=" + root + "/alice/profile.toml\ncredential_file=" + root +
           "/alice/credentials.toml\ncredential_state=" + state + "\ncredential_value=[redacted]\n";
}

// `state` and `wrote` are separate facts. A run without a token over an existing file reports
// present-redacted together with wrote_credentials=false.
std::string init_lines(const std::string& root, const std::string& state, bool wrote) {
    return "sandbox.profile=initialized\n" + layout_lines(root, state) + "wrote_credentials=" +
           (wrote ? "true" : "false") + "\nlog_dir=" + root + "/alice/logs\n";
}

// Failures of init share this form on stderr: a fixed heading, an empty line, then the cause.
std::string init_failure(const std::string& text) {
    return "Error: Unable to initialize sandbox profile\n\n" + text + "\n";
}

// The output is spelled out in full here rather than built by init_lines, so a mistake in that
// helper cannot hide a change in what the user sees. The client id with a space shows that spaces
// are allowed in it.
TEST(SandboxProfileInit, WritesTheProfileAndTheTokenWithPrivateModes) {
    TempDir root;
    const auto result = init(root, {"--client-id", "dev 1"}, {TOKEN_ENV});
    const std::string r = root.path();
    EXPECT_EQ(result.out, "sandbox.profile=initialized\n"
                          "user=alice\n"
                          "namespace=sandbox/alice\n"
                          "profile_root=" + r + "\n"
                          "profile_dir=" + r + "/alice\n"
                          "profile_file=" + r + "/alice/profile.toml\n"
                          "credential_file=" + r + "/alice/credentials.toml\n"
                          "credential_state=present-redacted\n"
                          "credential_value=[redacted]\n"
                          "wrote_credentials=true\n"
                          "log_dir=" + r + "/alice/logs\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file_bytes(root / "alice/profile.toml"),
              "# Zarvo sandbox profile (non-secret)\nusername = \"alice\"\nnamespace = \"sandbox/alice\"\n"
              "client_id = \"dev 1\"\n");
    EXPECT_EQ(read_file_bytes(root / "alice/credentials.toml"), CREDENTIALS);
    // The folders and the credential file are closed to group and others, while the profile holds
    // nothing secret and stays readable. These modes are expected under the helper's default umask
    // of 022.
    EXPECT_EQ(file_mode(root / "alice"), 0700u);
    EXPECT_EQ(file_mode(root / "alice/logs"), 0700u);
    EXPECT_EQ(file_mode(root / "alice/credentials.toml"), 0600u);
    EXPECT_EQ(file_mode(root / "alice/profile.toml"), 0644u);
    EXPECT_TRUE(std::filesystem::is_empty(root / "alice/logs"));
}

// With --force, init must repair a folder that already exists, not just create a new one: modes of
// 0755, 0777 and 0644 have to end as 0700, 0700 and 0600.
TEST(SandboxProfileInit, NarrowsDirectoriesAndCredentialFileThatWereThereWithWiderModes) {
    TempDir root;
    std::filesystem::create_directories(root / "alice/logs");
    ::chmod((root / "alice").c_str(), 0755);
    ::chmod((root / "alice/logs").c_str(), 0777);
    // The old content is longer than the new on purpose. A write that did not replace the whole
    // file would leave the old tail behind, and the comparison of the full bytes would show it.
    write_file_bytes(root / "alice/credentials.toml", "token = \"old-and-longer-than-the-new-one\"\n");
    ::chmod((root / "alice/credentials.toml").c_str(), 0644);
    write_file_bytes(root / "alice/profile.toml", "stale\n");

    const auto result = init(root, {"--force"}, {TOKEN_ENV});
    EXPECT_EQ(result.out, init_lines(root.path(), "present-redacted", true));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file_bytes(root / "alice/credentials.toml"), CREDENTIALS);
    // Without --client-id, the client id is the user name. The stale profile is replaced as a
    // whole.
    EXPECT_EQ(read_file_bytes(root / "alice/profile.toml"),
              "# Zarvo sandbox profile (non-secret)\nusername = \"alice\"\nnamespace = \"sandbox/alice\"\n"
              "client_id = \"alice\"\n");
    EXPECT_EQ(file_mode(root / "alice"), 0700u);
    EXPECT_EQ(file_mode(root / "alice/logs"), 0700u);
    EXPECT_EQ(file_mode(root / "alice/credentials.toml"), 0600u);
}

// The refusal has to come before any change. The wide modes, the stale profile and the absent logs
// folder are all set up so that a step done too early would show.
TEST(SandboxProfileInit, AnExistingCredentialFileWithoutForceLeavesEverythingUntouched) {
    TempDir root;
    std::filesystem::create_directories(root / "alice");
    ::chmod((root / "alice").c_str(), 0755);
    write_file_bytes(root / "alice/credentials.toml", "old\n");
    ::chmod((root / "alice/credentials.toml").c_str(), 0644);
    write_file_bytes(root / "alice/profile.toml", "stale\n");

    // A token is set, so init would have to write the credential file; only the missing --force
    // stops it.
    const auto result = init(root, {}, {TOKEN_ENV});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, init_failure("credential file already exists at " + root.path() +
                                       "/alice/credentials.toml; pass --force to overwrite"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file_bytes(root / "alice/credentials.toml"), "old\n");
    EXPECT_EQ(read_file_bytes(root / "alice/profile.toml"), "stale\n");
    EXPECT_EQ(file_mode(root / "alice"), 0755u);
    EXPECT_EQ(file_mode(root / "alice/credentials.toml"), 0644u);
    EXPECT_FALSE(std::filesystem::exists(root / "alice/logs"));
}

// Without a token, init still writes the profile but leaves the credential file alone. It
// therefore does not create one, does not treat an existing one as a conflict, and does not narrow
// its mode.
TEST(SandboxProfileInit, WithoutAUsableTokenNoCredentialFileIsTouched) {
    // Unset and empty both mean no token.
    for (const std::vector<std::string>& env : {std::vector<std::string>{}, {"ZARVO_SANDBOX_CREDENTIAL_TOKEN="}}) {
        TempDir root;
        const auto fresh = init(root, {}, env);
        EXPECT_EQ(fresh.out, init_lines(root.path(), "missing", false));
        EXPECT_EQ(fresh.status, 0);
        EXPECT_FALSE(std::filesystem::exists(root / "alice/credentials.toml"));
        EXPECT_TRUE(std::filesystem::exists(root / "alice/profile.toml"));

        write_file_bytes(root / "alice/credentials.toml", "old\n");
        ::chmod((root / "alice/credentials.toml").c_str(), 0644);
        const auto rerun = init(root, {}, env);  // no --force needed without a token
        // The state describes what is on disk and wrote_credentials what this run did, so the file
        // left from before gives present-redacted with false.
        EXPECT_EQ(rerun.out, init_lines(root.path(), "present-redacted", false));
        EXPECT_EQ(read_file_bytes(root / "alice/credentials.toml"), "old\n");
        // The mode stays at 0644 here, unlike in a run that writes a token, which ends at 0600.
        EXPECT_EQ(file_mode(root / "alice/credentials.toml"), 0644u);
    }
}

TEST(SandboxProfileInit, FailuresShowThePathAndTheSystemText) {
    TempDir root;
    // A directory under the credential file's name passes the check for an existing file and makes
    // the later write fail with a real system error.
    std::filesystem::create_directories(root / "alice/credentials.toml");
    const auto directory = init(root, {}, {TOKEN_ENV});  // a directory is not an existing credential file
    EXPECT_EQ(directory.err, init_failure("failed to write " + root.path() +
                                          "/alice/credentials.toml: Is a directory (os error 21)"));
    EXPECT_EQ(directory.status, 1);
    EXPECT_TRUE(std::filesystem::exists(root / "alice/profile.toml"));  // earlier steps are not rolled back

    // A plain file serves as the profile root, so making bob's folder under it fails. The message
    // names that folder, the first path init could not create, and uses the same "failed to write"
    // wording as for a file.
    write_file_bytes(root / "file", "");
    const auto under_file = zarvoctl({"sandbox", "profile", "init", "--user", "bob", "--profile-root", root / "file"},
                                     {TOKEN_ENV});
    EXPECT_EQ(under_file.out, "");
    EXPECT_EQ(under_file.err,
              init_failure("failed to write " + root.path() + "/file/bob: Not a directory (os error 20)"));
    EXPECT_EQ(under_file.status, 1);
}

// All three values are checked before the first folder is made, which the empty root at the end
// confirms for the three runs together.
TEST(SandboxProfileInit, RejectsBadUserClientIdAndTokenWithoutShowingTheToken) {
    TempDir root;
    const auto user = zarvoctl({"sandbox", "profile", "init", "--user", "", "--profile-root", root.path()});
    EXPECT_EQ(user.err, init_failure("sandbox username must not be empty"));
    EXPECT_EQ(user.status, 1);

    // The message ends with the refused client id. It is empty here, so the expected text stops
    // right after the colon and space.
    const auto client_id = init(root, {"--client-id", ""}, {TOKEN_ENV});
    EXPECT_EQ(client_id.err, init_failure("client id contains invalid characters (quotes, backslashes, control "
                                          "characters are not allowed): "));

    // The backslash is refused because it would need escaping inside the quoted TOML value. Unlike
    // the client id message, this one does not repeat the value, since it is secret.
    const auto token = init(root, {}, {TOKEN_ENV + "\\"});
    EXPECT_EQ(token.err, init_failure("credential token contains invalid characters (quotes, backslashes, control "
                                      "characters are not allowed)"));
    EXPECT_EQ(token.status, 1);
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

// '.' and '..' name the root itself or its parent, never a profile folder of their own: nothing is made
// or narrowed there, and pub refuses them before it looks for files.
TEST(SandboxProfileInit, DotAndDotDotAreNoUserNames) {
    // The root lies inside a second temporary folder, so that '..' leads to a place the test owns
    // and can inspect. Both start at 0755, so narrowing either to 0700 would be seen at the end.
    TempDir outer;
    const std::string root = outer / "root";
    std::filesystem::create_directories(root);
    ::chmod(outer.path().c_str(), 0755);
    ::chmod(root.c_str(), 0755);
    const std::string text = "sandbox username must not be '.' or '..'";
    for (const std::string user : {".", ".."}) {
        SCOPED_TRACE(user);
        // This result hides the helper of the same name, which could not be used anyway because it
        // fixes the user to alice.
        const auto init = zarvoctl({"sandbox", "profile", "init", "--user", user, "--profile-root", root}, {TOKEN_ENV});
        EXPECT_EQ(init.out, "");
        EXPECT_EQ(init.err, init_failure(text));
        EXPECT_EQ(init.status, 1);
        // check applies the same rule under its own heading, so a name that init refuses is not
        // reported as a valid profile.
        const auto check = zarvoctl({"sandbox", "profile", "check", "--user", user, "--profile-root", root});
        EXPECT_EQ(check.out, "");
        EXPECT_EQ(check.err, "Error: Invalid sandbox profile\n\n" + text + "\n");
        EXPECT_EQ(check.status, 1);
        // Under a root of their own: nothing there may lead an unfixed pub to the network.
        TempDir elsewhere;
        for (const std::string command : {"pub", "sub"}) {
            std::vector<std::string> args{command, "--user", user, "-t", "x", "--profile-root", elsewhere / "r"};
            // pub needs a message to be a complete command; without it the run could end in a
            // usage error before the name is looked at.
            if (command == "pub") args.insert(args.end(), {"-m", "m"});
            const auto refused = zarvoctl(args);
            EXPECT_EQ(refused.out, "");
            // pub and sub put the cause on one line after a prefix, unlike the heading and empty
            // line of the sandbox commands.
            EXPECT_EQ(refused.err, "Error: invalid profile: " + text + "\n");
            EXPECT_EQ(refused.status, 1);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(root));
    EXPECT_EQ(std::filesystem::directory_iterator(outer.path())->path(), root);  // nothing beside the root
    EXPECT_EQ(file_mode(outer.path()), 0755u);
    EXPECT_EQ(file_mode(root), 0755u);
}

// A token that is set but can never be used is refused with the variable named, never shown, and nothing
// is written; one at the MQTT password limit is stored.
TEST(SandboxProfileInit, ATokenThatCannotBeAnMqttPasswordIsRefused) {
    const std::string not_utf8 = "ZARVO_SANDBOX_CREDENTIAL_TOKEN is not valid UTF-8";
    const std::string too_long =
        "ZARVO_SANDBOX_CREDENTIAL_TOKEN is longer than 65535 bytes, the most an MQTT password can hold";
    // 0xFF cannot occur in UTF-8 at all, and 0xC3 opens a two-byte character whose second byte is
    // missing. The padding is 65536 minus the token's own length, so the third value is exactly
    // one byte over the limit; the last is far over it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {TOKEN + "\xFF", not_utf8},
        {TOKEN + "\xC3", not_utf8},
        {TOKEN + std::string(65536 - TOKEN.size(), 'x'), too_long},
        {TOKEN + std::string(100000, 'x'), too_long},
    };
    for (const auto& [token, expected] : cases) {
        TempDir root;
        const auto result = init(root, {"--force"}, {"ZARVO_SANDBOX_CREDENTIAL_TOKEN=" + token});
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, init_failure(expected));
        EXPECT_EQ(result.status, 1);
        // Not even the profile is written, although it does not depend on the token.
        EXPECT_TRUE(std::filesystem::is_empty(root.path()));
    }
    TempDir root;
    // Exactly 65,535 bytes, the largest length that MQTT's two-byte length field can express, so
    // this is the last value to be accepted.
    const std::string longest = TOKEN + std::string(65535 - TOKEN.size(), 'x');
    const auto stored = init(root, {}, {"ZARVO_SANDBOX_CREDENTIAL_TOKEN=" + longest});
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(read_file_bytes(root / "alice/credentials.toml"),
              "# Zarvo sandbox credentials (secret) - do not share\ntoken = \"" + longest + "\"\n");
}

// The events of the file that becomes the credential file, in order: C created, A mode changed, M contents
// changed (all under its temporary name), R moved to the name credentials.toml; X anything else that happened
// to the name credentials.toml. The kernel folds repeated identical events into one.
std::string credential_events(int inotify) {
    std::string letters;
    // The buffer is aligned because the bytes are read in place as inotify_event records.
    alignas(inotify_event) char buffer[65536];
    ssize_t got;
    // The descriptor must be non-blocking: once the queue is empty, read fails and ends the loop,
    // where a blocking one would wait forever. Call this after the command has ended, so that all
    // its events are queued.
    while ((got = ::read(inotify, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // A length of zero means that the event concerns the watched folder itself, such as a
            // change of its mode. It gets an empty name and matches neither branch.
            const std::string name = event->len > 0 ? event->name : "";
            if (name == "credentials.toml") {
                // Only a move onto the final name is expected. Writing to the old file in place or
                // changing its mode would give an X and break the comparison.
                letters += (event->mask & IN_MOVED_TO) ? 'R' : 'X';
            } else if (name.rfind(".credentials.toml.", 0) == 0) {
                if (event->mask & IN_CREATE) letters += 'C';
                if (event->mask & IN_ATTRIB) letters += 'A';
                if (event->mask & IN_MODIFY) letters += 'M';
            }
            // Records vary in size: `len` counts the name with its padding and has to be added to
            // the header to reach the next one.
            at += sizeof(inotify_event) + event->len;
        }
    }
    return letters;
}

TEST(SandboxProfileInit, TheCredentialFileIsPrivateBeforeAnyByteIsWritten) {
    // The new file is made private before it is filled, then replaces the old one (left readable by others
    // here) in one step; also under umask 0.
    for (const auto& [existing, umask] : {std::pair{true, "022"}, std::pair{false, "000"}}) {
        TempDir root;
        std::filesystem::create_directories(root / "alice");
        if (existing) {
            write_file_bytes(root / "alice/credentials.toml", "token = \"old\"\n");
            ::chmod((root / "alice/credentials.toml").c_str(), 0644);
        }
        const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(inotify, 0);
        // The folder is watched rather than the file, because the new file starts under a
        // temporary name. The watch is added after the old file has been set up, so the test's own
        // write and chmod are not counted.
        ASSERT_GE(::inotify_add_watch(inotify, (root / "alice").c_str(), IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_MOVED_TO),
                  0);
        const auto result = zarvoctl({"sandbox", "profile", "init", "--user", "alice", "--profile-root", root.path(),
                                      "--force"},
                                     {TOKEN_ENV}, umask);
        EXPECT_EQ(result.status, 0);
        // The order is the point: created, made private, filled, moved into place. "CMAR" would
        // mean that the token was in the file before its mode was set, and an X that the old file
        // was touched directly.
        EXPECT_EQ(credential_events(inotify), "CAMR") << "existing: " << existing;
        ::close(inotify);
        // The mode has to be 0600 under umask 0 as well, so it cannot depend on the user's umask.
        EXPECT_EQ(file_mode(root / "alice/credentials.toml"), 0600u);
        EXPECT_EQ(read_file_bytes(root / "alice/credentials.toml"), CREDENTIALS);
    }
}

// A missing credential is a finding, not an error: check still prints ok and exits with 0.
TEST(SandboxProfileCheck, ReportsTheLayoutAndWhetherTheCredentialIsThere) {
    TempDir root;
    const std::vector<std::string> args{"sandbox", "profile", "check", "--user", "alice", "--profile-root", root.path()};
    const auto missing = zarvoctl(args);
    EXPECT_EQ(missing.out, "sandbox.profile=ok\n" + layout_lines(root.path(), "missing") + "log_dir=" + root.path() +
                               "/alice/logs\n");
    EXPECT_EQ(missing.err, "");
    EXPECT_EQ(missing.status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));  // nothing is created

    std::filesystem::create_directories(root / "alice");
    // The content is deliberately not TOML. check must still report the credential as present, so
    // the state tells that the file is there and not that it can be used.
    write_file_bytes(root / "alice/credentials.toml", "not even toml\n");
    const auto present = zarvoctl(args);
    EXPECT_EQ(present.out, "sandbox.profile=ok\n" + layout_lines(root.path(), "present-redacted") + "log_dir=" +
                               root.path() + "/alice/logs\n");

    // '#' is a wildcard in MQTT topic filters, so it cannot be part of a user's namespace. No root
    // is given, and the name alone is enough for the refusal.
    const auto invalid = zarvoctl({"sandbox", "profile", "check", "--user", "a#b"});
    EXPECT_EQ(invalid.out, "");
    EXPECT_EQ(invalid.err, "Error: Invalid sandbox profile\n\nsandbox username contains invalid topic characters: a#b\n");
    EXPECT_EQ(invalid.status, 1);
}

// The profile_root line of `sandbox profile check` under this environment.
std::string root_line(const std::vector<std::string>& env, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"sandbox", "profile", "check", "--user", "alice"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto out = zarvoctl(args, env).out;
    // The cut runs from profile_root= to just before profile_file=, so the result holds the
    // profile_dir line too. If the command printed no layout, the start is npos and substr throws,
    // which fails the test.
    const auto start = out.find("profile_root=");
    return out.substr(start, out.find("\nprofile_file=") - start);
}

// From strongest to weakest: --profile-root, the override variable, .zarvo/sandbox under HOME, and
// the same path relative to the working directory when neither variable is set.
TEST(SandboxProfileRoot, TheOverrideWinsAsGivenThenHome) {
    EXPECT_EQ(root_line({"ZARVO_SANDBOX_PROFILE_ROOT=/tmp/p", "HOME=/home/a"}),
              "profile_root=/tmp/p\nprofile_dir=/tmp/p/alice");
    EXPECT_EQ(root_line({"HOME=/home/a"}), "profile_root=/home/a/.zarvo/sandbox\nprofile_dir=/home/a/.zarvo/sandbox/alice");
    EXPECT_EQ(root_line({}), "profile_root=.zarvo/sandbox\nprofile_dir=.zarvo/sandbox/alice");
    // An override that is set but empty still counts as set and does not fall back to HOME. The
    // root is then empty and the profile folder is the relative "alice", with no slash in front.
    EXPECT_EQ(root_line({"ZARVO_SANDBOX_PROFILE_ROOT=", "HOME=/home/a"}), "profile_root=\nprofile_dir=alice");
    // A byte that is not valid UTF-8 is printed as the replacement character, so the path shown
    // differs from the real one.
    EXPECT_EQ(root_line({"ZARVO_SANDBOX_PROFILE_ROOT=/tmp/\xFFp"}),
              "profile_root=/tmp/\xEF\xBF\xBDp\nprofile_dir=/tmp/\xEF\xBF\xBDp/alice");
    EXPECT_EQ(root_line({"ZARVO_SANDBOX_PROFILE_ROOT=/tmp/p"}, {"--profile-root", "/given"}),
              "profile_root=/given\nprofile_dir=/given/alice");
}

TEST(SandboxProfileRoot, InitWritesUnderTheChosenRoot) {
    TempDir home, override_root;
    // The home folder starts empty, so init has to create .zarvo and sandbox on the way to the
    // profile.
    const auto under_home = zarvoctl({"sandbox", "profile", "init", "--user", "alice"}, {"HOME=" + home.path()});
    EXPECT_EQ(under_home.out, init_lines(home.path() + "/.zarvo/sandbox", "missing", false));
    EXPECT_TRUE(std::filesystem::exists(home / ".zarvo/sandbox/alice/profile.toml"));

    const auto overridden = zarvoctl({"sandbox", "profile", "init", "--user", "alice"},
                                     {"HOME=" + home.path(), "ZARVO_SANDBOX_PROFILE_ROOT=" + override_root.path(), TOKEN_ENV});
    EXPECT_EQ(overridden.out, init_lines(override_root.path(), "present-redacted", true));
    EXPECT_EQ(read_file_bytes(override_root / "alice/credentials.toml"), CREDENTIALS);
    // The first run already left a profile under home, so only the credential file can show that
    // the second run wrote nothing secret there.
    EXPECT_FALSE(std::filesystem::exists(home / ".zarvo/sandbox/alice/credentials.toml"));
}

}  // namespace

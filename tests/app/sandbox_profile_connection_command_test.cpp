// sandbox profile init --broker, --tls, --cafile and --ws, and what check and list show of them, run as the
// real binary against temporary folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"


namespace {

// Distinctive, so that any place it leaks into is found.
const std::string TOKEN = "tok-91be4d07aa";
// Given to init, this makes it store a credential file; runs without it work with whatever
// credential file the folder already holds. It is built from TOKEN, so it has to stay below it.
const std::string TOKEN_ENV = "ZARVO_SANDBOX_CREDENTIAL_TOKEN=" + TOKEN;
const std::string HOST = ZARVO_SANDBOX_HOST;
// What init writes for alice when no other option is given. The tests append the optional keys to
// it and compare whole files, so the order of the keys counts too: broker, tls, cafile, websocket.
const std::string PROFILE_START = "# Zarvo sandbox profile (non-secret)\nusername = \"alice\"\n"
                                  "namespace = \"sandbox/alice\"\nclient_id = \"alice\"\n";

// zarvoctl in `cwd` (the root when empty) under `umask`, with PATH and `env` as its whole environment.
ProcessResult zarvoctl(const TempDir& root, std::vector<std::string> args, const std::vector<std::string>& env = {},
                       const std::string& umask = "022") {
    // The entries are appended, not assigned, so that what RunOptions starts with stays in the
    // environment.
    RunOptions options;
    options.env.insert(options.env.end(), env.begin(), env.end());
    // The working directory is the temporary folder, which is what lets a test pass a relative
    // path such as ./certs/ca.pem.
    options.cwd = root.path();
    options.timeout_ms = 10000;
    // The shell sets the umask for the child alone, leaving the test process's own as it was.
    // After the script, sh takes the next argument as $0 and the rest as $@, so the binary and its
    // arguments arrive without being parsed again: spaces, empty strings and control bytes
    // survive. exec puts zarvoctl in the shell's place, so the status is its own.
    std::vector<std::string> argv{"/bin/sh", "-c", "umask " + umask + "; exec \"$0\" \"$@\"", zarvoctl_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv, options);
    // Checked here, on both streams of each run, so no test has to look for a printed token
    // itself.
    EXPECT_EQ(result.out.find(TOKEN), std::string::npos);
    EXPECT_EQ(result.err.find(TOKEN), std::string::npos);
    return result;
}

// Runs init for alice with `root` as both profile root and working directory. `extra` goes last,
// after the fixed arguments; the token reaches the command only through `env`.
ProcessResult init(const TempDir& root, const std::vector<std::string>& extra, const std::vector<std::string>& env = {},
                   const std::string& umask = "022") {
    std::vector<std::string> args{"sandbox", "profile", "init", "--user", "alice", "--profile-root", root.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return zarvoctl(root, args, env, umask);
}

// No token is put in the environment, so the credential_state printed comes from what the folder
// holds.
ProcessResult check(const TempDir& root) {
    return zarvoctl(root, {"sandbox", "profile", "check", "--user", "alice", "--profile-root", root.path()});
}

ProcessResult list(const TempDir& root) {
    return zarvoctl(root, {"sandbox", "profile", "list", "--profile-root", root.path()});
}

// Without a newline find returns npos, and substr then gives the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The lines check prints before any of the connection's.
std::string check_lines(const std::string& root, const std::string& state) {
    // `state` is "missing" or "present-redacted"; credential_value reads [redacted] in both.
    // Connection lines come after log_dir, so callers append them to this.
    return "sandbox.profile=ok\nuser=alice\nnamespace=sandbox/alice\nprofile_root=" + root + "\nprofile_dir=" + root +
           "/alice\nprofile_file=" + root + "/alice/profile.toml\ncredential_file=" + root +
           "/alice/credentials.toml\ncredential_state=" + state + "\ncredential_value=[redacted]\nlog_dir=" + root +
           "/alice/logs\n";
}

// Whole outputs are compared, so a connection line printed for a profile that stores no connection
// fails here. The umask is 002 because under 022 the file would be 0644 in either case, and a mode
// forced by init could not be told from the umask's: 0666 without 002 is 0664.
TEST(ProfileConnection, WithoutTheNewOptionsTheFileAndEveryOutputAreTodays) {
    TempDir root;
    const auto made = init(root, {}, {}, "002");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out.find("broker="), std::string::npos);
    EXPECT_EQ(read_file_bytes(root / "alice/profile.toml"), PROFILE_START);
    EXPECT_EQ(file_mode(root / "alice/profile.toml"), 0664u);  // the umask's, as it always was
    EXPECT_EQ(check(root).out, check_lines(root.path(), "missing"));
    EXPECT_EQ(list(root).out, "user=alice\nnamespace=sandbox/alice\nclient_id=alice\ncredential_state=missing\n");
}

TEST(ProfileConnection, InitStoresEachPartGivenAndCheckAndListShowWherePubGoes) {
    TempDir root;
    // The CA file has to exist before init runs, since init refuses a --cafile that names nothing.
    std::filesystem::create_directory(root / "certs");
    write_file_bytes(root / "certs/ca.pem", "pem");
    // A relative CA file is stored as the absolute path it named.
    const auto made = init(root, {"--broker", "127.0.0.2:1884", "--cafile", "./certs/ca.pem", "--ws"}, {TOKEN_ENV},
                           "002");
    ASSERT_EQ(made.status, 0) << made.err;
    // --tls was not passed: --cafile alone turns TLS on, both in this output and in the file. The
    // leading ./ is gone from the path as well.
    const std::string connection =
        "broker=127.0.0.2:1884\ntls=true\ncafile=" + root.path() + "/certs/ca.pem\nwebsocket=true\n";
    EXPECT_TRUE(made.out.ends_with("log_dir=" + root.path() + "/alice/logs\n" + connection)) << made.out;
    EXPECT_EQ(read_file_bytes(root / "alice/profile.toml"),
              PROFILE_START + "broker = \"127.0.0.2:1884\"\ntls = true\ncafile = \"" + root.path() +
                  "/certs/ca.pem\"\nwebsocket = true\n");
    // It names a broker: never writable by the group, whatever the umask.
    EXPECT_EQ(file_mode(root / "alice/profile.toml"), 0644u);
    EXPECT_EQ(check(root).out, check_lines(root.path(), "present-redacted") + connection);
    EXPECT_EQ(list(root).out,
              "user=alice\nnamespace=sandbox/alice\nclient_id=alice\ncredential_state=present-redacted\n" + connection);

    // Without a port, the stored transport's; without a broker, the built-in host's.
    const struct {
        // These go to init; file_lines is what they add to PROFILE_START, and shown is what check
        // adds to check_lines. The two differ because the file holds only what was given, while
        // check fills in the rest: "[::1]" with --tls is stored without a port and shown as
        // [::1]:8883. The default ports are 1883 plain, 8883 for TLS, 8083 for WebSocket and 8084
        // for both.
        std::vector<std::string> options;
        std::string file_lines;
        std::string shown;
    } cases[] = {
        {{"--broker", "[::1]", "--tls"}, "broker = \"[::1]\"\ntls = true\n",
         "broker=[::1]:8883\ntls=true\nwebsocket=false\n"},
        {{"--broker", "staging.test"}, "broker = \"staging.test\"\n",
         "broker=staging.test:1883\ntls=false\nwebsocket=false\n"},
        {{"--tls", "--ws"}, "tls = true\nwebsocket = true\n", "broker=" + HOST + ":8084\ntls=true\nwebsocket=true\n"},
        {{"--ws"}, "websocket = true\n", "broker=" + HOST + ":8083\ntls=false\nwebsocket=true\n"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that no earlier profile or token has a say in the result.
        TempDir other;
        ASSERT_EQ(init(other, c.options).status, 0);
        EXPECT_EQ(read_file_bytes(other / "alice/profile.toml"), PROFILE_START + c.file_lines);
        EXPECT_EQ(check(other).out, check_lines(other.path(), "missing") + c.shown);
    }
}

// There are two kinds of refusal. A value wrong in itself is a usage error with status 2; a CA
// path that is well formed but cannot be used is a failed init with status 1. Both must come
// before the profile folder is created.
TEST(ProfileConnection, ABrokerOrCaFileThatCannotBeUsedIsRefusedWithNothingWritten) {
    const std::string usage = "Error: unexpected argument for sandbox profile init: ";
    const struct {
        std::vector<std::string> options;
        // The message repeats the value in quotes with control bytes made visible: the single byte
        // 1b in the broker comes back as the four characters \x1b, so the terminal does not act on
        // the sequence.
        std::string error;
    } usage_cases[] = {
        {{"--broker", ""}, "--broker must not be empty; to go back to the built-in host, run sandbox profile init "
                           "again without --broker and with --force"},
        {{"--broker", "my broker"}, "--broker 'my broker': a host holds no spaces, control characters or characters "
                                    "beyond ASCII"},
        {{"--broker", "bro\x1b[2Jker"}, "--broker 'bro\\x1b[2Jker': a host holds no spaces, control characters or "
                                        "characters beyond ASCII"},
        {{"--broker", "mqtts://broker.example"}, "--broker 'mqtts://broker.example': give HOST[:PORT] without a "
                                                 "scheme; --tls and --ws choose the transport"},
        {{"--broker", "../broker"}, "--broker '../broker': give HOST[:PORT] without a path"},
        {{"--broker", "broker:"}, "--broker 'broker:': the port is empty"},
        {{"--broker", "broker:70000"}, "--broker 'broker:70000': the port must be from 1 to 65535"},
        {{"--broker", "fe80::1:1884"}, "--broker 'fe80::1:1884': an IPv6 address goes in brackets, as in [::1]:1883"},
        {{"--cafile", ""}, "--cafile must not be empty"},
    };
    for (const auto& c : usage_cases) {
        TempDir root;
        // The token is set so that init would have a credential file to write; the missing alice
        // folder then shows that neither file was started.
        const auto result = init(root, c.options, {TOKEN_ENV});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // Only the first line is pinned; a usage error may print more after it.
        EXPECT_EQ(first_line(result.err), usage + c.error);
        EXPECT_FALSE(std::filesystem::exists(root / "alice"));
    }

    TempDir files;
    // Opening a FIFO for reading blocks until a writer opens it, so an init that opened the file
    // before looking at its type would hang until the 10000 ms timeout.
    ASSERT_EQ(::mkfifo((files / "fifo").c_str(), 0600), 0);  // no writer ever comes
    std::filesystem::create_directory(files / "dir");
    // The target comes first and the link second; gone.pem is never created.
    std::filesystem::create_symlink(files / "gone.pem", files / "dangling");
    const struct {
        std::string cafile;
        // The / only joins the folder's path to the rest of the message; no file of that name is
        // meant. In the last case the byte FF is not valid UTF-8 and is shown as EF BF BD, the
        // replacement character U+FFFD.
        std::string error;
    } file_cases[] = {
        {files / "none.pem", files / "none.pem: no such file"},
        {files / "dir", files / "dir: a directory"},
        {files / "fifo", files / "fifo: not a regular file"},
        {"/dev/zero", "/dev/zero: not a regular file"},
        {files / "dangling", files / "dangling: a link to nothing"},
        {files / "ca\xFF.pem",
         files / "ca\xEF\xBF\xBD.pem: the path is not valid UTF-8, which profile.toml cannot hold"},
    };
    for (const auto& c : file_cases) {
        TempDir root;
        const auto result = init(root, {"--cafile", c.cafile}, {TOKEN_ENV});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: Unable to initialize sandbox profile\n\n--cafile " + c.error + "\n");
        EXPECT_FALSE(std::filesystem::exists(root / "alice"));
    }
}

// A kept token is tied to the host, the port and whether TLS was used, as the profile beside it
// says. Another host or port, or the loss of TLS, needs --force or a new token; adding TLS or
// changing the client id does not.
TEST(ProfileConnection, AKeptTokenGoesToAnotherBrokerOnlyWithForce) {
    TempDir root;
    ASSERT_EQ(init(root, {"--broker", "127.0.0.2:1884"}, {TOKEN_ENV}).status, 0);
    // Both files are remembered byte for byte: a refusal must change neither, and --force without
    // a new token must leave the credentials alone.
    const std::string profile = read_file_bytes(root / "alice/profile.toml");
    const std::string credentials = read_file_bytes(root / "alice/credentials.toml");
    const std::string kept = "Error: Unable to initialize sandbox profile\n\nthe kept credential file " + root.path() +
                             "/alice/credentials.toml holds a token stored for 127.0.0.2:1884 without TLS; pass "
                             "--force to use it with ";
    const std::string fresh = ", or set a new token in ZARVO_SANDBOX_CREDENTIAL_TOKEN\n";
    const struct {
        std::vector<std::string> options;
        std::string now;  // "" when the token stays where it went
    } cases[] = {
        {{"--broker", "127.0.0.3:1884"}, "127.0.0.3:1884 without TLS"},
        {{"--broker", "127.0.0.2"}, "127.0.0.2:1883 without TLS"},
        {{}, HOST + ":1883 without TLS"},  // back to the built-in host
        {{"--tls"}, HOST + ":8883 over TLS"},
        {{"--broker", "127.0.0.2:1884", "--tls", "--ws"}, ""},  // the same host and port, TLS added
        {{"--broker", "127.0.0.2:1884", "--client-id", "dev"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        // No token in the environment, so the stored one would be kept and the rule applies.
        const auto result = init(root, c.options);
        if (c.now.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            // An accepted case has rewritten the profile, so the starting one is put back.
            // Otherwise the client id case would begin from a token stored over TLS and be refused
            // for dropping it.
            ASSERT_EQ(init(root, {"--broker", "127.0.0.2:1884", "--force"}).status, 0);  // TLS taken away again
            continue;
        }
        EXPECT_EQ(result.err, kept + c.now + fresh);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(read_file_bytes(root / "alice/profile.toml"), profile);
    }
    EXPECT_EQ(read_file_bytes(root / "alice/credentials.toml"), credentials);

    // TLS is not taken away from a token that had it, on the same host and port either.
    TempDir secure;
    // With --tls and no port this is stored for port 8883. The next init names 8883 outright but
    // leaves out --tls, so TLS is the only thing that changes.
    ASSERT_EQ(init(secure, {"--broker", "staging.test", "--tls"}, {TOKEN_ENV}).status, 0);
    EXPECT_EQ(init(secure, {"--broker", "staging.test:8883"}).err,
              "Error: Unable to initialize sandbox profile\n\nthe kept credential file " + secure.path() +
                  "/alice/credentials.toml holds a token stored for staging.test:8883 over TLS; pass --force to use "
                  "it with staging.test:8883 without TLS" + fresh);

    // On purpose: --force, or a new token (which needs --force to replace the old one anyway).
    const auto forced = init(root, {"--broker", "127.0.0.3", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(read_file_bytes(root / "alice/credentials.toml"), credentials);
    // With no --broker the file is PROFILE_START again: init writes the profile from the options
    // given and does not carry over the old broker.
    EXPECT_EQ(init(root, {"--force"}, {TOKEN_ENV}).status, 0);
    EXPECT_EQ(read_file_bytes(root / "alice/profile.toml"), PROFILE_START);

    // A credential file beside no profile file was the built-in host's.
    TempDir bare;
    // The folder is made by hand, since init would have written a profile.toml too.
    std::filesystem::create_directory(bare / "alice");
    write_file_bytes(bare / "alice/credentials.toml", credentials);
    EXPECT_EQ(init(bare, {"--broker", "127.0.0.2"}).err,
              "Error: Unable to initialize sandbox profile\n\nthe kept credential file " + bare.path() +
                  "/alice/credentials.toml holds a token stored for " + HOST +
                  ":1883 without TLS; pass --force to use it with 127.0.0.2:1883 without TLS" + fresh);
    // TLS or a WebSocket added to the same host: the port follows the transport, the broker stays.
    TempDir builtin;
    ASSERT_EQ(init(builtin, {}, {TOKEN_ENV}).status, 0);
    // Both run on the same folder, in order: port 1883 to 8883, then to 8084 with TLS still on.
    // Neither needs --force although the port changes, because no port was ever named and the host
    // is the same.
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--tls"}, {"--tls", "--ws"}}) {
        const auto added = init(builtin, options);
        EXPECT_EQ(added.status, 0) << added.err;
    }
    // Nothing kept, nothing to move.
    TempDir empty;
    // No token was given, so there is no credential file, and the broker may change freely.
    ASSERT_EQ(init(empty, {"--broker", "127.0.0.2"}).status, 0);
    EXPECT_EQ(init(empty, {"--broker", "127.0.0.3"}).status, 0);
}

TEST(ProfileConnection, CheckRefusesAProfileOthersCanChangeAsPubWould) {
    TempDir root;
    ASSERT_EQ(init(root, {"--broker", "127.0.0.2"}).status, 0);
    // init gives a profile that names a broker mode 0644, so the group's write bit has to be added
    // afterwards.
    ASSERT_EQ(::chmod((root / "alice/profile.toml").c_str(), 0664), 0);
    const auto result = check(root);
    const std::string file = root / "alice/profile.toml";
    EXPECT_EQ(result.err, "Error: Invalid sandbox profile\n\nunsafe profile: " + file +
                              " names a broker, so it is used only when nobody else can change it: " + file +
                              " is writable by its group (mode 0664); run: chmod go-w " + file + "\n");
    // The refusal comes before any of check's usual lines, so a caller reading stdout sees no
    // half-valid profile.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
}

}  // namespace

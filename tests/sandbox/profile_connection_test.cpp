// The connection a profile carries: read back strictly, used only while nobody else can change the profile,
// and laid under what the command line adds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "broker_fixture.h"
#include "sandbox/connection.h"
#include "sandbox/profile_store.h"

using namespace zarvo;

namespace {

// The appended text of a case joins the top level of this file, since there is no table header
// here. WhatInitStoresReadsBackExactly compares init's output with it byte for byte, so comment,
// key order and spacing all count.
const std::string PROFILE_TEXT =
    "# Zarvo sandbox profile (non-secret)\nusername = \"alice\"\nnamespace = \"sandbox/alice\"\nclient_id = \"dev\"\n";

// alice's profile under `root`, its profile file holding `extra` after the four lines init always writes.
void write_profile(const TempDir& root, const std::string& extra) {
    // Lays down the credential file as well, without which read_profile stops before it looks at
    // any key. It must run first: it writes a profile.toml of its own, which the next line
    // replaces.
    write_sandbox_profile(root.path(), "alice", "dev", "s3cr3t-tok");
    write_file_bytes(root / "alice/profile.toml", PROFILE_TEXT + extra);
}

// Turns success into a fixed word, so that one string comparison covers both outcomes and a
// failure prints the text it got.
std::string error_of(const Result<Profile, ProfileError>& result) {
    return result ? "<loaded>" : result.error().message();
}

// Each case goes through read_profile and then through read_stored_connection directly. Both must
// give the same text, so a caller that needs just the connection reports a bad key as a full load
// does.
TEST(StoredConnection, AHandEditedKeyOfTheWrongTypeOrFormIsRefusedNamingTheFileAndTheKey) {
    const struct {
        std::string extra;
        std::string expected;  // after "invalid profile: <key> in <file> "
    } cases[] = {
        {"broker = 1884\n", "broker|must be a string"},
        {"broker = [\"a\"]\n", "broker|must be a string"},
        {"broker = \"\"\n", "broker|'': no host given"},
        {"broker = \"two words\"\n", "broker|'two words': a host holds no spaces, control characters or characters "
                                     "beyond ASCII"},
        {"broker = \"ev\\u001Bil\"\n", "broker|'ev\\x1bil': a host holds no spaces, control characters or "
                                      "characters beyond ASCII"},
        {"broker = \"mqtt://h\"\n", "broker|'mqtt://h': give HOST[:PORT] without a scheme; --tls and --ws choose "
                                    "the transport"},
        {"broker = \"h:0\"\n", "broker|'h:0': the port must be from 1 to 65535"},
        {"broker = \"h:70000\"\n", "broker|'h:70000': the port must be from 1 to 65535"},
        {"broker = \"::1:1884\"\n", "broker|'::1:1884': an IPv6 address goes in brackets, as in [::1]:1883"},
        {"tls = \"yes\"\n", "tls|must be true or false"},
        {"tls = 1\n", "tls|must be true or false"},
        {"websocket = \"true\"\n", "websocket|must be true or false"},
        {"cafile = true\n", "cafile|must be a string"},
        {"cafile = \"\"\n", "cafile|must not be empty"},
        {"cafile = \"ca.pem\"\n", "cafile|must be an absolute path"},
        {"cafile = \"/ca\\n.pem\"\n", "cafile|holds a control character"},
        {"tls = false\ncafile = \"/ca.pem\"\n", "tls|is false, but a cafile is named, which means TLS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        TempDir root;
        write_profile(root, c.extra);
        const auto bar = c.expected.find('|');
        // The path is known once the folder exists, so it goes in where the bar stands: `tls|must
        // be true or false` becomes `invalid profile: tls in <root>/alice/profile.toml must be
        // true or false`.
        const std::string expected = "invalid profile: " + c.expected.substr(0, bar) + " in " +
                                     (root / "alice/profile.toml") + " " + c.expected.substr(bar + 1);
        EXPECT_EQ(error_of(read_profile("alice", root.path())), expected);
        const auto layout = profile_layout("alice", root.path());
        ASSERT_TRUE(layout);
        const auto stored = read_stored_connection(*layout);
        EXPECT_EQ(stored ? "<read>" : stored.error().message(), expected);
    }
}

TEST(StoredConnection, WhatInitStoresReadsBackExactly) {
    TempDir root, files;
    // A path TOML has to escape, with a space, a quote, a backslash and a letter beyond ASCII.
    const std::string cafile = files / "my \"ca\\\" \xC3\xA9.pem";
    // These bytes are no certificate, yet init below succeeds: what the CA file holds is no
    // condition for storing its path.
    write_file_bytes(cafile, "not checked until pub loads it");
    ProfileInitOptions options;
    options.client_id = "dev";
    options.token = "s3cr3t-tok";
    options.connection = {NamedBroker{"::1", 8884}, true, cafile, true};
    const auto initialized = init_profile("alice", root.path(), options);
    ASSERT_TRUE(initialized) << initialized.error().message();
    // The whole file is compared, which fixes the order of the keys and their form. The host `::1`
    // gains brackets so that its port can follow, the quotes and backslash in the path are
    // escaped, and the two bytes of the accented letter stay as they are.
    EXPECT_EQ(read_file_bytes(root / "alice/profile.toml"),
              PROFILE_TEXT + "broker = \"[::1]:8884\"\ntls = true\ncafile = \"" + files.path() +
                  "/my \\\"ca\\\\\\\" \xC3\xA9.pem\"\nwebsocket = true\n");
    const auto loaded = read_profile("alice", root.path());
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Reading undoes what writing added: the host comes back without its brackets, apart from the
    // port.
    EXPECT_EQ(loaded->connection.broker, (NamedBroker{"::1", 8884}));
    EXPECT_TRUE(loaded->connection.tls);
    EXPECT_EQ(loaded->connection.cafile, cafile);
    EXPECT_TRUE(loaded->connection.websocket);
    EXPECT_EQ(loaded->token, "s3cr3t-tok");
}

// As ssh refuses a configuration others may write: the profile's owner alone may say where the token goes.
TEST(StoredConnection, AProfileThatBindsTheTokenIsUsedOnlyWhileNobodyElseCanChangeIt) {
    // Giving a file to another uid is a root privilege, and the expected texts below name uid 0 as
    // the one that runs the program.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    // Either the file or its folder is changed, one at a time, because whoever can write the
    // folder can replace the file in it. Modes 0666 and 1777 open both group and others, and the
    // message then speaks of others. The sticky bit in 1777 earns no exception.
    const struct {
        std::string extra;
        std::string target;  // "dir" or "file"
        std::string change;  // "chown" or a mode
        std::string expected;
    } cases[] = {
        {"broker = \"h\"\n", "file", "0664", "<file> is writable by its group (mode 0664); run: chmod go-w <file>"},
        {"broker = \"h\"\n", "file", "0646", "<file> is writable by others (mode 0646); run: chmod go-w <file>"},
        {"broker = \"h\"\n", "dir", "0770", "<dir> is writable by its group (mode 0770); run: chmod go-w <dir>"},
        {"broker = \"h\"\n", "dir", "1777", "<dir> is writable by others (mode 1777); run: chmod go-w <dir>"},
        {"broker = \"h\"\n", "file", "chown",
         "<file> is owned by uid 4321, not by uid 0 that runs zarvoctl; run: chown 0 <file>"},
        {"broker = \"h\"\n", "dir", "chown",
         "<dir> is owned by uid 4321, not by uid 0 that runs zarvoctl; run: chown 0 <dir>"},
        {"cafile = \"/ca.pem\"\n", "file", "0666", "<file> is writable by others (mode 0666); run: chmod go-w <file>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra + c.target + " " + c.change);
        TempDir root;
        write_profile(root, c.extra);
        const std::string dir = root / "alice";
        const std::string file = dir + "/profile.toml";
        const std::string& target = c.target == "dir" ? dir : file;
        if (c.change == "chown") {
            ASSERT_EQ(::chown(target.c_str(), 4321, 4321), 0);
        } else {
            // The mode is read in base 8, so "0664" gives the bits 0664 and not the decimal number
            // 664.
            ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(std::stoi(c.change, nullptr, 8))), 0);
        }
        std::string why = c.expected;
        const std::pair<std::string, std::string> marks[] = {{"<file>", file}, {"<dir>", dir}};
        for (const auto& [mark, path] : marks) {
            // The search starts again from the front after each replacement, since a message can
            // name its path twice, once as the culprit and once in the command to run. It ends
            // because the inserted path holds no mark.
            for (auto at = why.find(mark); at != std::string::npos; at = why.find(mark)) {
                why.replace(at, mark.size(), path);
            }
        }
        const std::string what = c.extra.starts_with("broker") ? "a broker" : "a CA file";
        // The profile file is named first even where its folder is at fault, because the file is
        // what names the broker or CA file. The reason after the colon then points at the path to
        // repair.
        const std::string expected = "unsafe profile: " + file + " names " + what +
                                     ", so it is used only when nobody else can change it: " + why;
        EXPECT_EQ(error_of(read_profile("alice", root.path())), expected);
        // One refused profile does not fail the listing. It moves to the skipped entries, with the
        // same text read_profile gives.
        const auto list = list_profiles(root.path());
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->profiles.empty());
        ASSERT_EQ(list->skipped.size(), 1U);
        EXPECT_EQ(list->skipped[0].reason, expected);
    }
    // A profile that names neither is what it always was: others' write permission changes nothing.
    TempDir root;
    write_profile(root, "tls = true\nwebsocket = true\n");
    // File and folder are both opened here, though either alone was enough for a refusal in the
    // table above.
    ASSERT_EQ(::chmod((root / "alice/profile.toml").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((root / "alice").c_str(), 0777), 0);
    EXPECT_EQ(error_of(read_profile("alice", root.path())), "<loaded>");
}

TEST(StoredConnection, TheCommandLineAddsTlsAWebSocketOrACaFileButKeepsTheHost) {
    // The stored sides cover nothing at all, a host without a port, a host with one, TLS with its
    // own CA file, and a WebSocket without a host, which leaves the built-in host in use.
    const StoredConnection none;
    const StoredConnection named{NamedBroker{"staging.test", std::nullopt}, false, std::nullopt, false};
    const StoredConnection named_port{NamedBroker{"127.0.0.2", 1884}, false, std::nullopt, false};
    const StoredConnection tls{NamedBroker{"staging.test", std::nullopt}, true, "/stored.pem", false};
    const StoredConnection ws{std::nullopt, false, std::nullopt, true};
    Connection plain;
    Connection with_tls;
    // A TLS transport without a CA file stands for the system trust store, shown as "system"
    // below.
    with_tls.transport = TlsTransport{};
    Connection with_ca;
    with_ca.transport = TlsTransport{"given.pem"};
    Connection with_ws;
    with_ws.websocket = true;
    const std::string host = ZARVO_SANDBOX_HOST;
    const struct {
        const StoredConnection& stored;
        const Connection& given;
        std::string expected;  // broker, then the CA file ("-" for plain TCP, "system" for the trust store), ws
    } cases[] = {
        {none, plain, host + ":1883 - tcp"},
        {none, with_tls, host + ":8883 system tcp"},
        {named, plain, "staging.test:1883 - tcp"},
        {named, with_tls, "staging.test:8883 system tcp"},
        {named, with_ws, "staging.test:8083 - ws"},
        {named_port, with_ca, "127.0.0.2:1884 given.pem tcp"},
        {tls, plain, "staging.test:8883 /stored.pem tcp"},
        {tls, with_tls, "staging.test:8883 /stored.pem tcp"},
        {tls, with_ca, "staging.test:8883 given.pem tcp"},
        {tls, with_ws, "staging.test:8084 /stored.pem ws"},
        {ws, plain, host + ":8083 - ws"},
        {ws, with_tls, host + ":8084 system ws"},
    };
    for (const auto& c : cases) {
        // Joining can switch TLS or the WebSocket on, but a plain command line does not switch a
        // stored one off. A CA file given on the command line replaces the stored one, while bare
        // TLS keeps /stored.pem.
        const Connection joined = with_stored_connection(c.given, c.stored);
        // A null pointer here means that the joined connection is plain TCP.
        const auto* transport = std::get_if<TlsTransport>(&joined.transport);
        const std::string ca = !transport ? "-" : transport->cafile.value_or("system");
        // The address is worked out from the joined connection, not the given one, because stored
        // TLS or a stored WebSocket also changes the default port.
        EXPECT_EQ(broker_text(broker_address(joined, c.stored)) + " " + ca + " " + (joined.websocket ? "ws" : "tcp"),
                  c.expected);
    }
}

}  // namespace

// The profile store: a profile's paths are computed from root and user with only the credential file looked at;
// initialisation checks everything before it creates anything, and never repeats the token.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "mqtt/packets.h"
#include "sandbox/exchange.h"
#include "sandbox/profile_store.h"
#include "toml/toml_reader.h"
#include "test_support.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;

// The refused id follows this text unchanged. The token's message has no such ending, so the
// secret is not repeated.
const std::string CLIENT_ID_TEXT =
    "client id contains invalid characters (quotes, backslashes, control characters are not allowed): ";

std::string client_id_error(std::string_view client_id) {
    const auto valid = validate_client_id(client_id);
    return valid ? "ok" : valid.error().message();
}

TEST(ValidateClientId, RefusesQuotesBackslashesAndControlCharacters) {
    using namespace std::string_literals;
    // The accepted values sit right beside the refused ranges: `~` is the last character before
    // 0x7F, and U+00A0 the first after the C1 controls.
    for (const std::string accepted : {"dev-1", "dev 1", "d\xC3\xA9v", "\xC2\xA0", "\xC2\xA0x", "~"}) {
        EXPECT_EQ(client_id_error(accepted), "ok") << ::testing::PrintToString(accepted);
    }
    // The suffix `s` keeps the length of each literal. Without it `a\0b` would end at its zero
    // byte and be tested as plain `a`. The empty id is refused with the same text, and U+0080 and
    // U+009F are the two ends of the C1 range.
    for (const std::string& refused :
         {""s, "dev\"1"s, "a\\b"s, "a\tb"s, "a\0b"s, "\x1F"s, "\x7F"s, "a\xC2\x80"s, "\xC2\x85"s, "\xC2\x9F"s}) {
        EXPECT_EQ(client_id_error(refused), CLIENT_ID_TEXT + refused) << ::testing::PrintToString(refused);
    }
}

// Runs init_profile and gives its error text, or "ok".
std::string init_error(const std::string& root, const std::string& user, ProfileInitOptions options) {
    const auto initialized = init_profile(user, root, options);
    return initialized ? "ok" : initialized.error().message();
}

// The early cases hold more than one fault, so the text shows the order: user name, then client
// id, then token. The first has an empty user, a quote in the client id and a backslash in the
// token, and reports the user.
TEST(InitProfile, ChecksUserClientIdAndTokenInOrderBeforeCreatingAnything) {
    TempDir root;
    const std::string bad_token = "se\\cret";
    struct Case {
        std::string user;
        ProfileInitOptions options;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", {"dev\"", bad_token, false}, "sandbox username must not be empty"},
        {"alice", {"dev\"", "", false}, CLIENT_ID_TEXT + "dev\""},
        {"alice", {std::nullopt, "", false}, "credential token must not be empty"},
        {"alice", {"dev", bad_token, false},
         "credential token contains invalid characters (quotes, backslashes, control characters are not allowed)"},
        {"alice", {"dev", "x\xC2\x90y", true},
         "credential token contains invalid characters (quotes, backslashes, control characters are not allowed)"},
    };
    for (const auto& c : cases) EXPECT_EQ(init_error(root.path(), c.user, c.options), c.expected);
    // Not even the user's folder may be left behind by a refused call.
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(InitProfile, ReturnsTheLayoutAsItIsOnDiskAfterWriting) {
    TempDir root;
    auto first = init_profile("alice", root.path(), {std::nullopt, "t1", false});
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->wrote_credentials);
    EXPECT_TRUE(first->layout.credential_exists);

    // The second run has no token to write. wrote_credentials tells what this run did, while
    // credential_exists tells what is on disk, so the two differ here.
    auto again = init_profile("alice", root.path(), {std::nullopt, std::nullopt, false});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->wrote_credentials);
    EXPECT_TRUE(again->layout.credential_exists);  // the older credential file is still there
    // A run without a token must leave the stored one as it was, not empty the file or remove it.
    EXPECT_EQ(read_file_bytes(root / "alice/credentials.toml"),
              "# Zarvo sandbox credentials (secret) - do not share\ntoken = \"t1\"\n");
}

// Every value is a TOML basic string: quotes, backslashes and control characters (C1 included) escaped.
TEST(InitProfile, WritesEveryValueAsAnEscapedTomlString) {
    TempDir root;
    // No client id is given, so the user name takes its place. It is written in full, although
    // validate_client_id would refuse its quotes and control characters: that check applies to an
    // id the caller gives.
    const std::string user = "a\"b\\c\n\r\t\b\f\x01\x1b\x7f\xC2\x85\xC3\xA9";
    const std::string escaped = "a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001B\\u007F\\u0085\xC3\xA9";
    ASSERT_TRUE(init_profile(user, root.path(), {std::nullopt, "t", false}));
    const std::string line_end = "\"\n";
    EXPECT_EQ(read_file_bytes(root / (user + "/profile.toml")),
              "# Zarvo sandbox profile (non-secret)\nusername = \"" + escaped + line_end + "namespace = \"sandbox/" +
                  escaped + line_end + "client_id = \"" + escaped + line_end);
}

// A user name or client id that is not UTF-8 cannot stand in a TOML file, nor in an MQTT topic or CONNECT.
TEST(InitProfile, RefusesTextThatIsNotUtf8BeforeCreatingAnything) {
    TempDir root;
    // The options are empty, so a token is missing as well. The user name is still the fault
    // reported.
    EXPECT_EQ(init_error(root.path(), "a\xFF", {}), "sandbox username is not valid UTF-8");
    // 0xC3 opens a two-byte character that the name ends without completing.
    EXPECT_EQ(init_error(root.path(), "a\xC3", {"dev", "t", false}), "sandbox username is not valid UTF-8");
    // The id has a bad byte and a quote, and the encoding is checked first. The message therefore
    // does not repeat the id, which would put invalid bytes into the output.
    EXPECT_EQ(init_error(root.path(), "alice", {"d\xFE\"", "t", false}), "client id is not valid UTF-8");
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

// pub and sub send the client id with a four-byte suffix in a field of at most 65535 bytes.
TEST(InitProfile, RefusesAClientIdNoConnectCouldCarry) {
    TempDir root;
    // 65535 less the four bytes of `-pub` or `-sub` leaves 65531, so this id is one byte too long.
    EXPECT_EQ(init_error(root.path(), "alice", {std::string(65532, 'c'), "t", false}),
              "client id is longer than 65531 bytes, the most an MQTT client identifier can hold with its -pub or "
              "-sub suffix");
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
    const std::string longest(65531, 'c');
    ASSERT_EQ(init_error(root.path(), "alice", {longest, "t", false}), "ok");
    const auto loaded = read_profile("alice", root.path());
    ASSERT_TRUE(loaded);
    // The longest accepted id fills the field exactly once its suffix is on: 65531 + 4 = 65535.
    EXPECT_EQ(make_options(*loaded, {"localhost", 1883}, "-pub").client_id.size(), MAX_FIELD_SIZE);
}

// '.' and '..' would make the root itself, or its parent, the profile folder.
TEST(ProfileStore, RefusesDotAndDotDotAsUserNames) {
    // The root lies one level down, so that `..` would lead to a folder this test owns and can
    // inspect.
    TempDir outer;
    const std::string root = outer / "root";
    std::filesystem::create_directories(root);
    ::chmod(outer.path().c_str(), 0755);
    const std::string text = "sandbox username must not be '.' or '..'";
    for (const std::string user : {".", ".."}) {
        SCOPED_TRACE(user);
        // All three entry points have to refuse the name, since each of them turns it into a path.
        // read_profile puts its own prefix before the shared text.
        EXPECT_EQ(profile_layout(user, root).error().message(), text);
        EXPECT_EQ(init_error(root, user, {std::nullopt, "t", true}), text);
        const auto loaded = read_profile(user, root);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), "invalid profile: " + text);
    }
    // Neither refusal may leave a trace, be it a file in the root or a changed mode on the root or
    // its parent.
    EXPECT_TRUE(std::filesystem::is_empty(root));
    EXPECT_EQ(file_mode(outer.path()), 0755u);
    EXPECT_EQ(file_mode(root), 0755u);
    // Names that merely hold dots are names like any other.
    EXPECT_TRUE(profile_layout("...", root));
    EXPECT_TRUE(profile_layout(".alice", root));
}

// What init writes, read_profile takes back: the client id given (else the user name) and the token.
TEST(ProfileStore, ReadsBackWhatInitWrote) {
    TempDir root;
    // Both values hold characters beyond ASCII that the rules accept, so this also checks that
    // writing and reading agree on the encoding.
    ASSERT_TRUE(init_profile("alice", root.path(), {"d\xC3\xA9v 1", "t-~\xC2\xA0x", false}));
    const auto given = read_profile("alice", root.path());
    ASSERT_TRUE(given) << given.error().message();
    EXPECT_EQ(given->client_id, "d\xC3\xA9v 1");
    EXPECT_EQ(given->token, "t-~\xC2\xA0x");

    // A second user shares the root, and each has a folder to itself.
    ASSERT_TRUE(init_profile("bob", root.path(), {std::nullopt, "t2", false}));
    const auto defaulted = read_profile("bob", root.path());
    ASSERT_TRUE(defaulted) << defaulted.error().message();
    EXPECT_EQ(defaulted->client_id, "bob");
    EXPECT_EQ(defaulted->token, "t2");
}

// Any user name the rules accept, init writes through the binary and both read_profile and `sandbox profile
// list` read back; a name that cannot stand on one key=value line is named by list, shown printable.
TEST(ProfileStore, HostileUserNamesReadBackAfterInit) {
    // These names carry characters with a meaning to TOML, to a shell or to an option parser, yet
    // each fits on one line. The tab is the one control character among them that list accepts.
    const std::vector<std::string> listable = {"a\"b", "a\\", "\\\"", "a'''b", "\"\"\"", "$(id)", "`id`",     "a;b",
                                               "*",    "-x",  "a b",  "a=b",   "[x]",    "~",     "\xC3\xA9", "a\tb"};
    // Each name stands beside the form list must print. An escape shows the character's number and
    // not its bytes, so C2 85 appears as `\x85`.
    const std::vector<std::pair<std::string, std::string>> unlistable = {
        {"a\nb", "a\\x0ab"}, {"a\rb", "a\\x0db"},     {"\x1b[2J", "\\x1b[2J"},
        {"a\x7f", "a\\x7f"}, {"a\xC2\x85", "a\\x85"}, {"\b\f\x01", "\\x08\\x0c\\x01"}};
    TempDir root;
    std::vector<std::string> users = listable;
    for (const auto& [user, shown] : unlistable) users.push_back(user);
    for (const auto& user : users) {
        RunOptions options;
        // The token reaches the program through its environment, which keeps it out of the
        // argument list.
        options.env.push_back("ZARVO_SANDBOX_CREDENTIAL_TOKEN=tok");
        const auto init =
            run_zarvoctl({"sandbox", "profile", "init", "--user", user, "--profile-root", root.path()}, options);
        ASSERT_EQ(init.status, 0) << ::testing::PrintToString(user) << init.err;
        const auto loaded = read_profile(user, root.path());
        ASSERT_TRUE(loaded) << ::testing::PrintToString(user) << loaded.error().message();
        // No client id was passed, so it must equal the user name, odd characters included.
        EXPECT_EQ(loaded->client_id, user);
        EXPECT_EQ(loaded->token, "tok");
        // read_profile returns the user name it was called with, so it cannot show what the file
        // says. Parsing the file here checks the stored user name and namespace.
        const auto document = parse_toml(read_file_bytes(root / (user + "/profile.toml")));
        ASSERT_TRUE(document);
        const auto text_of = [&document](std::string_view key) {
            const auto value = document->root().get(key);
            // A key that is absent or not a string gives a fixed word, which fails the comparison
            // without reading an empty value.
            return value && value->as_string() ? *value->as_string() : std::string("<missing>");
        };
        EXPECT_EQ(text_of("username"), user);
        EXPECT_EQ(text_of("namespace"), "sandbox/" + user);
    }
    std::vector<std::string> sorted = listable;
    // The listing must come in byte order. std::string compares bytes as unsigned, so the accented
    // letter sorts after `~`.
    std::sort(sorted.begin(), sorted.end());
    std::string blocks;
    for (const auto& user : sorted) {
        // The blank line goes between blocks, not after the last one, because the output is
        // compared whole.
        if (!blocks.empty()) blocks += "\n";
        blocks += "user=" + user + "\nnamespace=sandbox/" + user + "\nclient_id=" + user +
                  "\ncredential_state=present-redacted\n";
    }
    const auto list = run_zarvoctl({"sandbox", "profile", "list", "--profile-root", root.path()});
    EXPECT_EQ(list.out, blocks);
    // Skipped profiles make the exit status 1, though all the others are still printed.
    EXPECT_EQ(list.status, 1);
    for (const auto& [user, shown] : unlistable) {
        const std::string line = "Error: skipped sandbox profile " + root.path() + "/" + shown +
                                 "/profile.toml: invalid profile: the user name is not valid UTF-8 or holds a "
                                 "control character\n";
        EXPECT_NE(list.err.find(line), std::string::npos) << shown << "\n" << list.err;
    }
    // One line for each skipped name and no more. A raw newline from a name would raise the count.
    EXPECT_EQ(std::count(list.err.begin(), list.err.end(), '\n'), static_cast<long>(unlistable.size()));
}

TEST(ProfileLayout, JoinsRootAndUserAndTestsTheCredentialFile) {
    TempDir root;
    auto layout = profile_layout("alice", root.path());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->username, "alice");
    EXPECT_EQ(layout->topic_namespace, "sandbox/alice");
    EXPECT_EQ(layout->profile_dir, root / "alice");
    EXPECT_EQ(layout->profile_file, root / "alice/profile.toml");
    EXPECT_EQ(layout->credential_file, root / "alice/credentials.toml");
    EXPECT_EQ(layout->log_dir, root / "alice/logs");
    EXPECT_FALSE(layout->credential_exists);
    // Working out the layout must create nothing, so it can be asked about a user who does not
    // exist yet.
    EXPECT_FALSE(std::filesystem::exists(root / "alice"));

    // This makes alice's folder too, with a directory where the credential file would be.
    std::filesystem::create_directories(root / "alice/credentials.toml");
    EXPECT_FALSE(profile_layout("alice", root.path())->credential_exists);  // a directory is no credential file

    std::filesystem::create_directories(root / "bob");
    // The target lies outside bob's folder, so the existence test has to follow the link to find a
    // regular file.
    write_file_bytes(root / "target", "token = \"t\"\n");
    std::filesystem::create_symlink(root / "target", root / "bob/credentials.toml");
    EXPECT_TRUE(profile_layout("bob", root.path())->credential_exists);  // links are followed
}

TEST(ProfileLayout, AnEmptyOrTrailingSlashRootJoinsWithoutDoubling) {
    // An empty root gives a relative path. Joining with a slash regardless would give `/alice`, a
    // folder at the top of the file system.
    EXPECT_EQ(profile_layout("alice", "")->profile_dir, "alice");
    EXPECT_EQ(profile_layout("alice", "/tmp/p/")->profile_file, "/tmp/p/alice/profile.toml");
}

TEST(ProfileLayout, RejectsAnInvalidUserName) {
    EXPECT_EQ(profile_layout("", "/r").error().message(), "sandbox username must not be empty");
    // A slash would add a level both to the topic `sandbox/<user>` and to the folder path. The
    // rejection depends on the name alone, so the root need not exist.
    EXPECT_EQ(profile_layout("a/b", "/r").error().message(), "sandbox username contains invalid topic characters: a/b");
}

}  // namespace

// The profile store: a profile's paths are computed from root and user with only the credential file looked at;
// initialisation checks everything before it creates anything, and never repeats the token.
#include <gtest/gtest.h>

#include <filesystem>

#include "sandbox/profile_store.h"
#include "test_support.h"

namespace {

// The refused id follows this prefix unchanged, control bytes included.
const std::string CLIENT_ID_TEXT =
    "client id contains invalid characters (quotes, backslashes, control characters are not allowed): ";

std::string client_id_error(std::string_view client_id) {
    const auto valid = validate_client_id(client_id);
    return valid ? "ok" : valid.error().message();
}

TEST(ValidateClientId, RefusesQuotesBackslashesAndControlCharacters) {
    using namespace std::string_literals;
    // These sit just outside the refused ranges: "~" is 0x7E, right below DEL, and C2 A0 is
    // U+00A0, the first character after the C1 controls.
    for (const std::string accepted : {"dev-1", "dev 1", "d\xC3\xA9v", "\xC2\xA0", "\xC2\xA0x", "~"}) {
        EXPECT_EQ(client_id_error(accepted), "ok") << ::testing::PrintToString(accepted);
    }
    // The s suffix keeps the zero byte in "a\0b"; as a C string it would shrink to "a" and be
    // accepted. 1F, 7F, C2 80 and C2 9F are the edges of the control ranges, the last two being
    // U+0080 and U+009F.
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

TEST(InitProfile, ChecksUserClientIdAndTokenInOrderBeforeCreatingAnything) {
    TempDir root;
    // The backslash makes it invalid. None of the expected texts contains it, which shows that a
    // refused token is not quoted, unlike a refused client id.
    const std::string bad_token = "se\\cret";
    struct Case {
        std::string user;
        ProfileInitOptions options;
        std::string expected;
    };
    // Most rows carry several faults, and the expected text names the one that is checked first.
    // The first row has an empty user, a quote in the client id and a bad token, yet only the user
    // is reported; the second drops the user fault and so reaches the client id.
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
    // All rows share this root, so one look at the end proves that no failed call left anything
    // behind.
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(InitProfile, ReturnsTheLayoutAsItIsOnDiskAfterWriting) {
    TempDir root;
    auto first = init_profile("alice", root.path(), {std::nullopt, "t1", false});
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->wrote_credentials);
    // The root was empty before the call, so this holds only if the layout is taken after the
    // write.
    EXPECT_TRUE(first->layout.credential_exists);

    // Without a token the credential file is neither written nor removed, so the flag below is
    // false while the file still exists.
    auto again = init_profile("alice", root.path(), {std::nullopt, std::nullopt, false});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->wrote_credentials);
    EXPECT_TRUE(again->layout.credential_exists);  // the older credential file is still there
    // The first token is still there byte for byte after the second call.
    EXPECT_EQ(read_file_bytes(root / "alice/credentials.toml"),
              "# Zarvo sandbox credentials (secret) - do not share\ntoken = \"t1\"\n");
}

TEST(InitProfile, WritesValuesBetweenQuotesWithoutEscaping) {
    TempDir root;
    // The quote rule for client ids does not extend to the user name. The quote lands unchanged in
    // both the folder name and the file: the user a"b gives username = "a"b". Passing no token is
    // allowed and raises no error.
    ASSERT_TRUE(init_profile("a\"b", root.path(), {"d\xC3\xA9v", std::nullopt, false}));
    EXPECT_EQ(read_file_bytes(root / "a\"b/profile.toml"),
              "# Zarvo sandbox profile (non-secret)\nusername = \"a\"b\"\nnamespace = \"sandbox/a\"b\"\n"
              "client_id = \"d\xC3\xA9v\"\n");
}

// What init writes, read_profile takes back: the client id given (else the user name) and the token.
TEST(ProfileStore, ReadsBackWhatInitWrote) {
    TempDir root;
    // Both values contain characters next to the refused ranges, or a space, so this also shows
    // that what validation accepts survives the TOML parser without escaping.
    ASSERT_TRUE(init_profile("alice", root.path(), {"d\xC3\xA9v 1", "t-~\xC2\xA0x", false}));
    const auto given = read_profile("alice", root.path());
    ASSERT_TRUE(given) << given.error().message();
    EXPECT_EQ(given->client_id, "d\xC3\xA9v 1");
    EXPECT_EQ(given->token, "t-~\xC2\xA0x");

    // With no client id given, the user name is written in its place, so "bob" comes back for
    // both.
    ASSERT_TRUE(init_profile("bob", root.path(), {std::nullopt, "t2", false}));
    const auto defaulted = read_profile("bob", root.path());
    ASSERT_TRUE(defaulted) << defaulted.error().message();
    EXPECT_EQ(defaulted->client_id, "bob");
    EXPECT_EQ(defaulted->token, "t2");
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
    // Asking for the layout must not create the folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(root / "alice"));

    // create_directories also makes a folder out of the last component, so something exists at the
    // credential path, but it is no regular file.
    std::filesystem::create_directories(root / "alice/credentials.toml");
    EXPECT_FALSE(profile_layout("alice", root.path())->credential_exists);  // a directory is no credential file

    std::filesystem::create_directories(root / "bob");
    // The link's target lies outside the profile folder, so only a test that follows the link
    // finds a file.
    write_file_bytes(root / "target", "token = \"t\"\n");
    std::filesystem::create_symlink(root / "target", root / "bob/credentials.toml");
    EXPECT_TRUE(profile_layout("bob", root.path())->credential_exists);  // links are followed
}

TEST(ProfileLayout, AnEmptyOrTrailingSlashRootJoinsWithoutDoubling) {
    // An empty root has to give a relative path; adding a slash without a check would turn it into
    // "/alice" at the top of the file system.
    EXPECT_EQ(profile_layout("alice", "")->profile_dir, "alice");
    EXPECT_EQ(profile_layout("alice", "/tmp/p/")->profile_file, "/tmp/p/alice/profile.toml");
}

TEST(ProfileLayout, RejectsAnInvalidUserName) {
    EXPECT_EQ(profile_layout("", "/r").error().message(), "sandbox username must not be empty");
    // The user name becomes one level of the topic "sandbox/<user>" and one folder below the root;
    // a slash would add a level to both. Unlike the empty name, the refused one is quoted.
    EXPECT_EQ(profile_layout("a/b", "/r").error().message(), "sandbox username contains invalid topic characters: a/b");
}

}  // namespace

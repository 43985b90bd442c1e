// read_profile: the order of its checks and the text of each failure; a credential line is never quoted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "broker_fixture.h"
#include "sandbox/exchange.h"
#include "sandbox/profile_store.h"

using namespace zarvo;

namespace {

// A valid profile for the cases that break the credential side, so that the failure they expect
// can come from nowhere else.
const std::string PROFILE_TEXT =
    "# Zarvo sandbox profile (non-secret)\nusername = \"alice\"\nnamespace = \"sandbox/alice\"\nclient_id = \"dev\"\n";
const std::string CREDENTIAL_TEXT = "# Zarvo sandbox credentials (secret) - do not share\ntoken = \"s3cr3t-tok\"\n";
// These two are compared with the content handed to load, so a test cannot write either text as a
// file's content.
const std::string DIRECTORY = "<directory>";
const std::string FIFO = "<fifo>";

// Writes each file that is given (DIRECTORY and FIFO make a folder or a named pipe in its place) and loads
// the profile.
Result<Profile, ProfileError> load(const TempDir& root, std::optional<std::string> profile,
                                std::optional<std::string> credentials) {
    const std::string dir = root / "alice";
    // The user's folder exists in every case, even with both files absent, so the "not found"
    // cases are about the files themselves.
    std::filesystem::create_directories(dir);
    const auto place = [](const std::string& path, const std::optional<std::string>& content) {
        // No content means no file, which differs from an empty string: that would create an empty
        // file.
        if (!content) return;
        if (*content == DIRECTORY) {
            std::filesystem::create_directory(path);
        } else if (*content == FIFO) {
            // A fatal assertion needs a function that returns void. This lambda is one and load is
            // not. On failure it leaves just the lambda, and load goes on to read the profile.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            write_file_bytes(path, *content);
        }
    };
    place(dir + "/profile.toml", profile);
    place(dir + "/credentials.toml", credentials);
    return read_profile("alice", root.path());
}

std::string error_of(const Result<Profile, ProfileError>& result) {
    return result ? "<loaded>" : result.error().message();
}

// Several cases carry two faults, and the one reported shows which check runs first: profile file
// present, credential file present, both readable as UTF-8, both parsed, then the keys.
TEST(ReadProfile, ReportsTheFirstFailingCheck) {
    struct Case {
        std::optional<std::string> profile, credentials;
        std::string expected;  // "<root>" stands for the profile root
    };
    const std::string missing_profile =
        "profile not found at <root>/alice/profile.toml; run: zarvoctl sandbox profile init --user <user>";
    const std::string missing_credentials =
        "credentials missing at <root>/alice/credentials.toml; run: zarvoctl sandbox profile init --user <user>";
    // A value of the wrong type, or a key inside a table, counts as missing. In the last case the
    // profile lacks client_id, yet the credential file's syntax error wins. It stands at column 9,
    // just past the eight characters of `token = `.
    const Case cases[] = {
        {std::nullopt, std::nullopt, missing_profile},
        {DIRECTORY, CREDENTIAL_TEXT, missing_profile},
        // A named pipe is no profile file either, and nothing waits for a writer.
        {FIFO, CREDENTIAL_TEXT, missing_profile},
        {PROFILE_TEXT, FIFO, missing_credentials},
        // Existence is tested before anything is read.
        {"\xFF not toml", std::nullopt, missing_credentials},
        {PROFILE_TEXT, DIRECTORY, missing_credentials},
        {"\xFF", CREDENTIAL_TEXT, "invalid profile: stream did not contain valid UTF-8"},
        // Both files are read before either is parsed.
        {"not = = toml", "\xFE", "invalid profile: stream did not contain valid UTF-8"},
        {"client_id = 7\n", CREDENTIAL_TEXT, "invalid profile: missing client_id in profile.toml"},
        {"[client_id]\n", CREDENTIAL_TEXT, "invalid profile: missing client_id in profile.toml"},
        {"[x]\nclient_id = \"nested\"\n", CREDENTIAL_TEXT, "invalid profile: missing client_id in profile.toml"},
        {PROFILE_TEXT, "# only a comment\n", "invalid profile: missing token in credentials.toml"},
        {PROFILE_TEXT, "token = true\n", "invalid profile: missing token in credentials.toml"},
        // Both files are parsed before any key is looked at.
        {"username = \"a\"\n", "token = ", "invalid profile: TOML parse error at line 1, column 9\n"},
    };
    for (const Case& c : cases) {
        TempDir root;
        std::string expected = c.expected;
        // The 6 is the length of the mark, which occurs at most once in these texts.
        if (const auto at = expected.find("<root>"); at != std::string::npos) expected.replace(at, 6, root.path());
        const std::string got = error_of(load(root, c.profile, c.credentials));
        // Only the start is compared, as a parse error continues after its first line. The full
        // text is printed when the comparison fails.
        EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
    }
}

TEST(ReadProfile, QuotesABrokenProfileLineButNoCredentialLine) {
    TempDir root;
    const std::string broken_profile = "# Zarvo sandbox profile (non-secret)\nusername = \"a\"b\"\n";
    const std::string profile_error = error_of(load(root, broken_profile, CREDENTIAL_TEXT));
    // Finding the text at position 0 makes this a test of how the message starts. The column is
    // left open.
    EXPECT_EQ(profile_error.rfind("invalid profile: TOML parse error at line 2, column ", 0), 0) << profile_error;
    EXPECT_NE(profile_error.find("\n2 | username = \"a\"b\"\n"), std::string::npos) << profile_error;

    TempDir other;
    // The closing quote is missing, so the broken line is the very one that holds the token.
    const std::string broken_credentials = "# secret\ntoken = \"s3cr3t-tok\n";
    const std::string credential_error = error_of(load(other, PROFILE_TEXT, broken_credentials));
    // The position is still given, which lets a user find the fault without seeing the line.
    EXPECT_EQ(credential_error.rfind("invalid profile: TOML parse error at line 2, column ", 0), 0) << credential_error;
    EXPECT_EQ(credential_error.find("s3cr3t"), std::string::npos) << credential_error;
    EXPECT_EQ(credential_error.find("token ="), std::string::npos) << credential_error;
    // Besides the token and its key, the bar that sets off a quoted line must be absent too, so no
    // part of the file is shown under another guise.
    EXPECT_EQ(credential_error.find(" | "), std::string::npos) << credential_error;
}

// `text` with a comment line added so that it is exactly `size` bytes long.
std::string padded(const std::string& text, std::size_t size) {
    std::string padded_text = text + "#";
    // One byte is kept back for the newline. With 60 bytes of text and a size of 100, the result
    // is the text, `#`, 38 times `x` and the newline. The size must be at least two more than the
    // text, or resizing would cut into it.
    padded_text.resize(size - 1, 'x');
    return padded_text + "\n";
}

// The limit holds for each file by itself: two files of exactly 1 MiB load together. One byte more
// in either is refused, and since the padding is a valid comment, size is the sole reason.
TEST(ReadProfile, EachFileMayBeOneMebibyteAndNoMore) {
    constexpr std::size_t MIB = 1024 * 1024;
    const std::string too_large = "invalid profile: file is larger than the 1 MiB limit";
    TempDir at_limit, large_profile, large_credentials;
    const auto loaded = load(at_limit, padded(PROFILE_TEXT, MIB), padded(CREDENTIAL_TEXT, MIB));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->token, "s3cr3t-tok");
    EXPECT_EQ(error_of(load(large_profile, padded(PROFILE_TEXT, MIB + 1), CREDENTIAL_TEXT)), too_large);
    EXPECT_EQ(error_of(load(large_credentials, PROFILE_TEXT, padded(CREDENTIAL_TEXT, MIB + 1))), too_large);
}

TEST(ReadProfile, ShowsAPathThatIsNotUtf8Lossily) {
    TempDir base;
    // The byte 0xFF occurs in no UTF-8 text. The folder is not created, so the message about the
    // missing profile has to print this path.
    const std::string root = base / "r\xFF";
    const auto loaded = read_profile("alice", root);
    ASSERT_FALSE(loaded);
    // The bad byte appears as U+FFFD, three bytes in UTF-8, so the message itself stays valid
    // text.
    EXPECT_EQ(loaded.error().message(), "profile not found at " + base.path() +
                                            "/r\xEF\xBF\xBD/alice/profile.toml; run: zarvoctl sandbox profile "
                                            "init --user <user>");
}

TEST(ReadProfile, TakesTheCommandLineUserAndBothStrings) {
    TempDir root;
    write_sandbox_profile(root.path(), "alice", "dev", "s3cr3t-tok");
    // The file names another user, has no namespace and holds an unknown key. It still loads,
    // because the user name comes from the caller and other keys are let be.
    write_file_bytes(root / "alice/profile.toml", "username = \"mallory\"\nclient_id = \"dev\"\nextra = 1\n");
    const auto loaded = read_profile("alice", root.path());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->username, "alice");
    EXPECT_EQ(loaded->client_id, "dev");
    EXPECT_EQ(loaded->token, "s3cr3t-tok");

    // The suffix keeps the client ids of pub and sub apart. An MQTT broker drops an existing
    // session when another client connects with the same id.
    const MqttOptions pub = make_options(*loaded, {"broker.test", 1883}, "-pub");
    EXPECT_EQ(pub.client_id, "dev-pub");
    EXPECT_EQ(make_options(*loaded, {"broker.test", 1883}, "-sub").client_id, "dev-sub");
    EXPECT_EQ(pub.username, "alice");
    EXPECT_EQ(pub.password, "s3cr3t-tok");
    EXPECT_EQ(pub.keep_alive_s, 30);
    EXPECT_TRUE(pub.clean_session);

    TempDir empty;
    // An empty string is still a string, so it passes here where a wrong type counts as missing.
    // Refusing empty values is left to init.
    write_sandbox_profile(empty.path(), "alice", "", "");
    const auto blank = read_profile("alice", empty.path());
    ASSERT_TRUE(blank) << blank.error().message();
    EXPECT_EQ(blank->client_id, "");
    EXPECT_EQ(blank->token, "");
}

}  // namespace

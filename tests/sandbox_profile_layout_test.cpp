// A profile's paths are computed from root and user; only the credential file is looked at.
#include <gtest/gtest.h>

#include <filesystem>

#include "sandbox/profile_layout.h"
#include "test_support.h"

namespace {

TEST(ProfileLayout, JoinsRootAndUserAndTestsTheCredentialFile) {
    TempDir root;
    // The root is still empty here, so the paths must come out complete before the user's folder
    // exists.
    auto layout = profile_layout("alice", root.path());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->username, "alice");
    EXPECT_EQ(layout->topic_namespace, "sandbox/alice");
    EXPECT_EQ(layout->profile_dir, root / "alice");
    EXPECT_EQ(layout->profile_file, root / "alice/profile.toml");
    EXPECT_EQ(layout->credential_file, root / "alice/credentials.toml");
    EXPECT_EQ(layout->log_dir, root / "alice/logs");
    EXPECT_FALSE(layout->credential_exists);
    // Computing a layout leaves the disk as it was: no folder appears as a side effect.
    EXPECT_FALSE(std::filesystem::exists(root / "alice"));

    std::filesystem::create_directories(root / "alice/credentials.toml");
    EXPECT_FALSE(profile_layout("alice", root.path())->credential_exists);  // a directory is no credential file

    // The link's target is a regular file outside bob's folder, so credential_exists depends on
    // what the link leads to, not on the link itself.
    std::filesystem::create_directories(root / "bob");
    write_file_bytes(root / "target", "token = \"t\"\n");
    std::filesystem::create_symlink(root / "target", root / "bob/credentials.toml");
    EXPECT_TRUE(profile_layout("bob", root.path())->credential_exists);  // links are followed
}

TEST(ProfileLayout, AnEmptyOrTrailingSlashRootJoinsWithoutDoubling) {
    // With no root the result stays relative, "alice" and not "/alice".
    EXPECT_EQ(profile_layout("alice", "")->profile_dir, "alice");
    EXPECT_EQ(profile_layout("alice", "/tmp/p/")->profile_file, "/tmp/p/alice/profile.toml");
}

TEST(ProfileLayout, RejectsAnInvalidUserName) {
    EXPECT_EQ(profile_layout("", "/r").error().message(), "sandbox username must not be empty");
    // A slash would add a level to the topic namespace, "sandbox/a/b" in place of one name after
    // "sandbox/".
    EXPECT_EQ(profile_layout("a/b", "/r").error().message(), "sandbox username contains invalid topic characters: a/b");
}

}  // namespace

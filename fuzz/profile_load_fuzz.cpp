// Arbitrary profile.toml and credentials.toml contents: loading either succeeds with the stored
// token or fails with one of the loader's texts, and no failure ever shows the token.
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "fuzz_support.h"
#include "sandbox/profile_store.h"

using namespace zarvo;

namespace {

constexpr std::string_view SECRET = "zq8-t0k3n-77Vx";

// One profile folder for the whole run, removed when the fuzzer exits.
struct ProfileRoot {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("zarvo-fuzz-profile-" + std::to_string(::getpid()));
    ProfileRoot() { std::filesystem::create_directories(path / "alice"); }
    ~ProfileRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::filesystem::path& profile_root() {
    static const ProfileRoot root;
    return root.path;
}

void write(const std::filesystem::path& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

// Input: profile text, NUL, credential text before the token line, NUL, credential text after it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = split_at_nul(as_text(data, size));
    if (parts.size() != 3) return 0;
    const std::string& profile = parts[0];
    if (profile.find(SECRET) != std::string::npos) return 0;
    const std::string credentials = parts[1] + "\ntoken = \"" + std::string(SECRET) + "\"\n" + parts[2];

    write(profile_root() / "alice" / "profile.toml", profile);
    write(profile_root() / "alice" / "credentials.toml", credentials);
    const auto loaded = read_profile("alice", profile_root());
    if (loaded) {
        FUZZ_EXPECT(loaded->username == "alice");
        return 0;
    }
    const std::string message = loaded.error().message();
    // A profile that names a broker may also be refused for the permissions of its file or folder.
    FUZZ_EXPECT(starts_with(message, "invalid profile: ") || starts_with(message, "unsafe profile: "));
    FUZZ_EXPECT(message.find(SECRET) == std::string::npos);
    // Not even a part of the secret may be quoted from the credential file.
    FUZZ_EXPECT(message.find(SECRET.substr(0, 6)) == std::string::npos || profile.find(SECRET.substr(0, 6)) != std::string::npos);
    return 0;
}

/*
 * Works out where a profile lives, from the root folder down to the single files. Only the
 * credential file is looked up on disk; the other paths may not exist yet.
 */
#include "sandbox/profile_layout.h"

#include <cstdlib>
#include <system_error>

#include "base/os_text.h"
#include "sandbox/topic_mapping.h"

std::filesystem::path default_profile_root() {
    // A variable that is set but empty still wins over HOME.
    if (const char* root = std::getenv("ZARVO_SANDBOX_PROFILE_ROOT")) return root;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".zarvo" / "sandbox";
}

Result<ProfileLayout, TopicError> profile_layout(std::string_view username, const std::filesystem::path& root) {
    // Checked before the name becomes a path component below.
    if (auto valid = validate_username(username); !valid) return unexpected(std::move(valid).error());
    ProfileLayout layout;
    layout.username = std::string(username);
    layout.topic_namespace = sandbox_namespace(username);
    layout.profile_dir = root / layout.username;
    layout.profile_file = layout.profile_dir / "profile.toml";
    layout.credential_file = layout.profile_dir / "credentials.toml";
    layout.log_dir = layout.profile_dir / "logs";
    layout.credential_exists = is_existing_regular_file(layout.credential_file);
    return layout;
}

// Links are followed, and a failed lookup, such as an unsearchable parent folder, counts as false.
bool is_existing_regular_file(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

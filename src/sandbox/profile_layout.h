#pragma once
// Where a sandbox profile lives: <root>/<user>/ with its profile file, credential file and log folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/topic_mapping.h"

struct ProfileLayout {
    std::string username;
    std::string topic_namespace;
    std::filesystem::path profile_dir;
    std::filesystem::path profile_file;
    std::filesystem::path credential_file;
    std::filesystem::path log_dir;
    bool credential_exists = false;  // a regular file (links followed) when the layout was computed
};

// ZARVO_SANDBOX_PROFILE_ROOT as given, even empty; else $HOME/.zarvo/sandbox.
std::filesystem::path default_profile_root();

// Tests only whether the credential file exists; creates and reads nothing.
[[nodiscard]] Result<ProfileLayout, TopicError> profile_layout(std::string_view username,
                                                               const std::filesystem::path& root);

// Whether the path names a regular file now, links followed; anything unreadable counts as absent.
bool is_existing_regular_file(const std::filesystem::path& path);

// A path as shown to people: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

#pragma once
// Creating a sandbox profile: its folders, the profile file and, given a token, the credential file.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/profile_init_error.h"
#include "sandbox/profile_layout.h"

struct ProfileInitOptions {
    std::optional<std::string> client_id;  // absent: the user name
    std::optional<std::string> token;      // absent: no credential file is written
    bool force = false;                    // an existing credential file may be replaced
};

struct InitializedProfile {
    ProfileLayout layout;  // computed again after writing
    bool wrote_credentials = false;
};

// Rejects an empty id and one holding '"', '\' or a control character (C0, DEL, C1).
[[nodiscard]] Result<void, ProfileInitError> validate_client_id(std::string_view client_id);

// Every check comes before anything is created; what was written before a later failure stays.
[[nodiscard]] Result<InitializedProfile, ProfileInitError> init_profile(std::string_view username,
                                                                        const std::filesystem::path& root,
                                                                        const ProfileInitOptions& options);

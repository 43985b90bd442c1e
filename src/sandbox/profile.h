#pragma once
// A user's stored sandbox credentials, loaded for pub and sub.

#include <cstddef>
#include <filesystem>
#include <string>

#include "sandbox/mqtt_error.h"
#include "base/result.h"

struct Profile {
    // The user name given on the command line, not the one stored in the profile file.
    std::string username;
    std::string client_id;
    // Used only as the MQTT password; never shown.
    std::string token;
};

// Each of the two files may be this long at most: far above the few lines that init writes.
inline constexpr std::size_t MAX_PROFILE_FILE_BYTES = 1024 * 1024;

// Loads <root>/<username>/profile.toml and credentials.toml; the user name is already validated.
Result<Profile, MqttError> read_profile(const std::string& username, const std::filesystem::path& root);

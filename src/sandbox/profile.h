#pragma once
// A user's stored sandbox credentials, loaded for pub and sub.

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

// Loads <root>/<username>/profile.toml and credentials.toml; the user name is already validated.
Result<Profile, MqttError> read_profile(const std::string& username, const std::filesystem::path& root);

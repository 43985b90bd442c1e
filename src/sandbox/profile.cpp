/*
 * Reads a stored profile back from its two TOML files, the profile and the credentials. The path
 * runs from the layout through existence checks, size-limited reads and parsing to the two
 * required keys, and the first step that fails ends it. Each failure leaves as an MqttError, so
 * callers handle one error type.
 */
#include "sandbox/profile.h"

#include <filesystem>

#include "base/os_text.h"
#include "sandbox/profile_layout.h"
#include "toml/toml_reader.h"

namespace {

// The string value of a top-level key, if it has one.
const std::string* string_key(const toml::table& table, std::string_view key) {
    // Null for an absent key and for a value of another type alike, so `client_id = 7` is reported
    // as missing. The pointer refers into the table, which must outlive it.
    const auto* value = table.get_as<std::string>(key);
    return value ? &value->get() : nullptr;
}

}  // namespace

Result<Profile, MqttError> read_profile(const std::string& username, const std::filesystem::path& root) {
    auto layout = profile_layout(username, root);
    if (!layout) return unexpected(MqttError::invalid_profile(layout.error().message()));
    // Both files are looked for before either is read, so absent credentials are reported even
    // when profile.toml is malformed.
    if (!is_existing_regular_file(layout->profile_file)) return unexpected(MqttError::profile_missing(layout->profile_file));
    if (!is_existing_regular_file(layout->credential_file)) {
        return unexpected(MqttError::credentials_missing(layout->credential_file));
    }
    auto profile_text = read_utf8_file(layout->profile_file.string(), MAX_PROFILE_FILE_BYTES);
    if (!profile_text) return unexpected(MqttError::invalid_profile(profile_text.error().message()));
    auto credential_text = read_utf8_file(layout->credential_file.string(), MAX_PROFILE_FILE_BYTES);
    if (!credential_text) return unexpected(MqttError::invalid_profile(credential_text.error().message()));

    auto profile_table = parse_toml(*profile_text);
    if (!profile_table) return unexpected(MqttError::invalid_profile(profile_table.error().message()));
    // No line of the credential file may be quoted: it holds the token.
    auto credential_table = parse_toml(*credential_text);
    if (!credential_table) return unexpected(MqttError::invalid_profile(credential_table.error().reduced_message()));

    const std::string* client_id = string_key(*profile_table, "client_id");
    if (!client_id) return unexpected(MqttError::invalid_profile("missing client_id in profile.toml"));
    const std::string* token = string_key(*credential_table, "token");
    if (!token) return unexpected(MqttError::invalid_profile("missing token in credentials.toml"));
    return Profile{username, *client_id, *token};
}

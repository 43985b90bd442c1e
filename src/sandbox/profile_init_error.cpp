/*
 * Builds the errors of profile creation and renders them for the user. The factories turn paths
 * and errno values into text at once, and message() then picks the wording by kind, reading just
 * the fields that kind fills.
 */
#include "sandbox/profile_init_error.h"

#include "base/os_text.h"
#include "sandbox/profile_layout.h"

ProfileInitError ProfileInitError::from_topic(TopicError error) { return {Kind::Topic, std::move(error), {}, {}}; }

ProfileInitError ProfileInitError::invalid_client_id(std::string client_id) {
    return {Kind::InvalidClientId, std::nullopt, std::move(client_id), {}};
}

ProfileInitError ProfileInitError::credential_exists(const std::filesystem::path& credential_file) {
    return {Kind::CredentialExists, std::nullopt, display_path(credential_file), {}};
}

ProfileInitError ProfileInitError::write(const std::filesystem::path& path, int code) {
    return {Kind::Write, std::nullopt, display_path(path), os_error_text(code)};
}

std::string ProfileInitError::message() const {
    switch (kind) {
        // An error built by hand with this kind but no topic gives an empty text instead of
        // reading an empty optional.
        case Kind::Topic: return topic ? topic->message() : std::string();
        case Kind::InvalidClientId:
            return "client id contains invalid characters (quotes, backslashes, control characters are not allowed): " +
                   subject;
        case Kind::EmptyToken: return "credential token must not be empty";
        case Kind::InvalidToken:
            return "credential token contains invalid characters (quotes, backslashes, control characters are not "
                   "allowed)";
        case Kind::CredentialExists:
            return "credential file already exists at " + subject + "; pass --force to overwrite";
        case Kind::Write: return "failed to write " + subject + ": " + system_error;
    }
    // Reached only if kind holds no listed value; without a default label, compilers can warn when
    // a new kind is left out above.
    return {};
}

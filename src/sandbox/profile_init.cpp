/*
 * Writes a new profile to disk or updates an existing one. The layout is worked out first, then a
 * given client id and token are checked, and only then are folders and files created, so a refused
 * argument leaves the disk untouched. The checks and the writers share one error type, which
 * init_profile passes on unchanged.
 */
#include "sandbox/profile_init.h"

#include "sandbox/private_files.h"

namespace {

// Values are written between TOML double quotes unescaped, so these must stay out of them.
bool has_forbidden_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, so
        // every non-ASCII letter would be refused without this cast.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\') return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

Result<void, ProfileInitError> check_token(const std::string& token, const ProfileLayout& layout, bool force) {
    if (token.empty()) return unexpected(ProfileInitError{ProfileInitError::Kind::EmptyToken, {}, {}, {}});
    if (has_forbidden_character(token)) {
        return unexpected(ProfileInitError{ProfileInitError::Kind::InvalidToken, {}, {}, {}});
    }
    // Reached only when a token is given, so running again without one needs no force and leaves
    // the stored credentials alone.
    if (!force && is_existing_regular_file(layout.credential_file)) {
        return unexpected(ProfileInitError::credential_exists(layout.credential_file));
    }
    return {};
}

std::string profile_text(const ProfileLayout& layout, const std::string& client_id) {
    return "# Zarvo sandbox profile (non-secret)\n"
           "username = \"" + layout.username + "\"\n"
           "namespace = \"" + layout.topic_namespace + "\"\n"
           "client_id = \"" + client_id + "\"\n";
}

std::string credential_text(const std::string& token) {
    return "# Zarvo sandbox credentials (secret) - do not share\n"
           "token = \"" + token + "\"\n";
}

}  // namespace

Result<void, ProfileInitError> validate_client_id(std::string_view client_id) {
    if (client_id.empty() || has_forbidden_character(client_id)) {
        return unexpected(ProfileInitError::invalid_client_id(std::string(client_id)));
    }
    return {};
}

Result<InitializedProfile, ProfileInitError> init_profile(std::string_view username, const std::filesystem::path& root,
                                                          const ProfileInitOptions& options) {
    // Its credential_exists tells the state before writing; the result carries a freshly computed
    // layout instead.
    auto layout = profile_layout(username, root);
    if (!layout) return unexpected(ProfileInitError::from_topic(std::move(layout).error()));
    if (options.client_id) {
        if (auto valid = validate_client_id(*options.client_id); !valid) return unexpected(std::move(valid).error());
    }
    if (options.token) {
        if (auto valid = check_token(*options.token, *layout, options.force); !valid) {
            return unexpected(std::move(valid).error());
        }
    }
    // The profile folder comes first so that it is already 0700 when the log folder is made inside
    // it. In the other order it would be created as a mere parent, with the default mode.
    for (const auto* dir : {&layout->profile_dir, &layout->log_dir}) {
        if (auto made = create_private_dir(*dir); !made) return unexpected(std::move(made).error());
    }
    // Both branches are lvalues of the same type, so the reference binds to the existing string
    // without a copy.
    const std::string& client_id = options.client_id ? *options.client_id : layout->username;
    if (auto written = write_file(layout->profile_file, profile_text(*layout, client_id), FileAccess::Default);
        !written) {
        return unexpected(std::move(written).error());
    }
    if (options.token) {
        auto written = write_file(layout->credential_file, credential_text(*options.token), FileAccess::OwnerOnly);
        if (!written) return unexpected(std::move(written).error());
    }
    // The user name was accepted above, so the layout is computed again without fail.
    return InitializedProfile{std::move(*profile_layout(username, root)), options.token.has_value()};
}

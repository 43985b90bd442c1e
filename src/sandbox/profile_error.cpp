#include "sandbox/profile_error.h"

#include "base/utf8.h"

namespace zarvo {

ProfileError ProfileError::profile_missing(const std::filesystem::path& path) {
    return {Kind::ProfileMissing, display_path(path)};
}

ProfileError ProfileError::credentials_missing(const std::filesystem::path& path) {
    return {Kind::CredentialsMissing, display_path(path)};
}

ProfileError ProfileError::invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

ProfileError ProfileError::exposed(std::string text) { return {Kind::Exposed, std::move(text)}; }

std::string ProfileError::message() const {
    switch (kind_) {
        case Kind::ProfileMissing:
            return "profile not found at " + detail_ + "; run: zarvoctl sandbox profile init --user <user>";
        case Kind::CredentialsMissing:
            return "credentials missing at " + detail_ + "; run: zarvoctl sandbox profile init --user <user>";
        case Kind::Invalid: return "invalid profile: " + detail_;
        case Kind::Exposed: return "unsafe profile: " + detail_;
    }
    return detail_;
}

}  // namespace zarvo

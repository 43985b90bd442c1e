#pragma once
// Why a profile could not be read back for pub or sub: a file missing, or one that is not a profile. The
// texts name the file or the fault, never the token.

#include <filesystem>
#include <string>

namespace zarvo {

class [[nodiscard]] ProfileError {
public:
    enum class Kind { ProfileMissing, CredentialsMissing, Invalid, Exposed };

    static ProfileError profile_missing(const std::filesystem::path& path);
    static ProfileError credentials_missing(const std::filesystem::path& path);
    // `text` says what is wrong with it.
    static ProfileError invalid(std::string text);
    // A profile that binds the token but that others could change: `text` names the file and the fix.
    static ProfileError exposed(std::string text);

    Kind kind() const { return kind_; }
    std::string message() const;

private:
    ProfileError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

}  // namespace zarvo

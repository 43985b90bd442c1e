#pragma once
// The sandbox profile store: where a user's profile lives (<root>/<user>/ with its profile file, credential
// file and log folder), the format of both files, creating them and reading them back. The format is
// written and read here only.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "sandbox/profile_error.h"
#include "sandbox/topic_mapping.h"

namespace zarvo {

// Where the profiles live.

// ZARVO_SANDBOX_PROFILE_ROOT as given, even empty; else $HOME/.zarvo/sandbox.
std::filesystem::path default_profile_root();
// The root given on the command line, else the default one.
std::filesystem::path chosen_profile_root(const std::optional<std::string>& given);

struct ProfileLayout {
    std::string username;
    std::string topic_namespace;
    std::filesystem::path profile_dir;
    std::filesystem::path profile_file;
    std::filesystem::path credential_file;
    std::filesystem::path log_dir;
    bool credential_exists = false;  // a regular file (links followed) when the layout was computed
};

// Tests only whether the credential file exists; creates and reads nothing.
[[nodiscard]] Result<ProfileLayout, TopicError> profile_layout(std::string_view username,
                                                               const std::filesystem::path& root);

// Whether the path names a regular file now, links followed; anything unreadable counts as absent.
bool is_existing_regular_file(const std::filesystem::path& path);

// Creating a profile: its folders, the profile file and, given a token, the credential file.

// The one place a token comes from; init takes it from there, and the texts about it name it.
inline constexpr char CREDENTIAL_TOKEN_VARIABLE[] = "ZARVO_SANDBOX_CREDENTIAL_TOKEN";

struct ProfileInitOptions {
    std::optional<std::string> client_id;  // absent: the user name
    std::optional<std::string> token;      // absent: no credential file is written
    bool force = false;                    // an existing credential file may be replaced
};

struct InitializedProfile {
    ProfileLayout layout;  // computed again after writing
    bool wrote_credentials = false;
};

// Why a profile could not be initialised; each kind carries only what its text needs, and none the token.
struct ProfileInitError {
    struct InvalidClientId {
        std::string client_id;
    };
    // The user name or the client id: a TOML file cannot hold it, nor an MQTT packet carry it.
    struct NotUtf8 {
        std::string_view what;  // "sandbox username" or "client id"
    };
    struct ClientIdTooLong {};  // no CONNECT could carry it with the suffix pub and sub append
    struct EmptyToken {};
    struct TokenNotUtf8 {};
    struct TokenTooLong {};  // beyond what an MQTT password can hold
    struct InvalidToken {};
    struct CredentialExists {
        std::filesystem::path credential_file;
    };
    using Kind = std::variant<TopicError, InvalidClientId, NotUtf8, ClientIdTooLong, EmptyToken, TokenNotUtf8,
                              TokenTooLong, InvalidToken, CredentialExists, FileError>;

    template <class K>
    requires std::is_constructible_v<Kind, K&&> ProfileInitError(K&& kind) : kind(std::forward<K>(kind)) {}

    Kind kind;

    std::string message() const;
};

// Rejects an empty id and one holding '"', '\' or a control character (C0, DEL, C1).
[[nodiscard]] Result<void, ProfileInitError> validate_client_id(std::string_view client_id);

// Every check comes before anything is created; what was written before a later failure stays. Every
// value is written as an escaped TOML string, so read_profile reads back exactly what was given.
[[nodiscard]] Result<InitializedProfile, ProfileInitError> init_profile(std::string_view username,
                                                                        const std::filesystem::path& root,
                                                                        const ProfileInitOptions& options);

// Reading a profile back for pub and sub.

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
Result<Profile, ProfileError> read_profile(const std::string& username, const std::filesystem::path& root);

// Listing the profiles under a root.

struct ListedProfile {
    std::string username;  // the folder's name
    std::string topic_namespace;
    std::string client_id;           // from the profile file
    bool credential_exists = false;  // a regular file; never read
};

// A folder that holds a profile file, but not one that can be listed.
struct SkippedProfile {
    std::filesystem::path profile_file;
    std::string reason;  // what pub would say about it; ends in a line feed when multi-line
};

struct ProfileList {
    std::vector<ListedProfile> profiles;  // both sorted by user name, bytewise
    std::vector<SkippedProfile> skipped;
};

// Every <root>/<user>/ (links followed) holding a regular profile.toml is a profile; anything else under the
// root is passed over, but a folder that cannot be searched is skipped as unreadable. A root that does not
// exist holds none; an empty one is the current folder. Only the profile files are read, each as read_profile
// reads it; user names and client ids that would not fit on one key=value line are skipped.
[[nodiscard]] Result<ProfileList, ReadError> list_profiles(const std::filesystem::path& root);

}  // namespace zarvo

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
#include "mqtt/properties.h"
#include "sandbox/broker_address.h"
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

// The connection a profile carries for pub and sub, each part only when init was given it; nothing at all
// for a profile of the built-in host as it always was.
struct StoredConnection {
    std::optional<NamedBroker> broker;  // unset: the built-in host
    bool tls = false;                   // set too when there is a CA file
    std::optional<std::string> cafile;  // absolute once stored
    bool websocket = false;
    // The MQTT level pub and sub speak unless the command line names one. Not a safety property: it
    // changes neither where the token goes nor whom TLS trusts, so it binds nothing.
    std::optional<zarvo::mqtt::ProtocolVersion> mqtt_version = std::nullopt;

    // Whether it says how to reach the broker: host, port, transport or CA.
    bool names_transport() const { return broker || tls || cafile || websocket; }
    bool empty() const { return !names_transport() && !mqtt_version; }
    // It decides who receives the token: a host of its own, or whom TLS trusts. Such a profile is used only
    // when nobody else can change it.
    bool binds_token() const { return broker || cafile; }
};

// The MQTT levels as --mqtt-version takes them and profile.toml holds them: "3.1.1" or "5", exactly.
std::optional<zarvo::mqtt::ProtocolVersion> parse_mqtt_version(std::string_view text);
std::string_view mqtt_version_text(zarvo::mqtt::ProtocolVersion version);

struct ProfileInitOptions {
    std::optional<std::string> client_id;  // absent: the user name
    std::optional<std::string> token;      // absent: no credential file is written
    // An existing credential file may be replaced, or kept for another broker than it was stored for.
    bool force = false;
    StoredConnection connection = {};  // a CA file as given; init stores it as an absolute path
};

struct InitializedProfile {
    ProfileLayout layout;  // computed again after writing
    bool wrote_credentials = false;
    StoredConnection connection = {};  // as stored: a CA file absolute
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
    // A CA file that pub could not read, or a path the profile file could not hold.
    struct BadCaFile {
        std::filesystem::path cafile;  // as given
        std::string why;
    };
    // The kept credential file's token would go to another broker, or lose TLS, without --force.
    struct BrokerChange {
        std::filesystem::path credential_file;
        std::string stored_for;  // where it went, or why that cannot be told
        std::string now;
    };
    using Kind = std::variant<TopicError, InvalidClientId, NotUtf8, ClientIdTooLong, EmptyToken, TokenNotUtf8,
                              TokenTooLong, InvalidToken, CredentialExists, BadCaFile, BrokerChange, FileError>;

    template <class K>
    requires std::is_constructible_v<Kind, K&&> ProfileInitError(K&& kind) : kind(std::forward<K>(kind)) {}

    Kind kind;

    std::string message() const;
};

// Rejects an empty id and one holding '"', '\' or a control character (C0, DEL, C1).
[[nodiscard]] Result<void, ProfileInitError> validate_client_id(std::string_view client_id);

// Every check comes before anything is created; what was written before a later failure stays. Every
// value is written as an escaped TOML string, so read_profile reads back exactly what was given. A profile
// whose connection binds the token is written writable by its owner only.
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
    StoredConnection connection = {};
};

// Each of the two files may be this long at most: far above the few lines that init writes.
inline constexpr std::size_t MAX_PROFILE_FILE_BYTES = 1024 * 1024;

// Loads <root>/<username>/profile.toml and credentials.toml; the user name is already validated. The
// connection's keys are read strictly, and a profile whose connection binds the token is refused unless
// the caller owns it and its folder and nobody else may write them.
Result<Profile, ProfileError> read_profile(const std::string& username, const std::filesystem::path& root);

// The connection stored in a profile file, checked as read_profile checks it; nothing stored when the file
// is missing or cannot be read as TOML at all, which only pub and sub report.
Result<StoredConnection, ProfileError> read_stored_connection(const ProfileLayout& layout);

// Listing the profiles under a root.

struct ListedProfile {
    std::string username;  // the folder's name
    std::string topic_namespace;
    std::string client_id;           // from the profile file
    bool credential_exists = false;  // a regular file; never read
    StoredConnection connection = {};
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

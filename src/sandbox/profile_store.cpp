#include "sandbox/profile_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "base/os_error.h"
#include "base/utf8.h"
#include "mqtt/packets.h"
#include "toml/toml_reader.h"
#include "toml/toml_writer.h"

namespace zarvo {

namespace {

// The two files and their keys: written by init_profile, read by read_profile.
constexpr std::string_view PROFILE_FILE_NAME = "profile.toml";
constexpr std::string_view CREDENTIAL_FILE_NAME = "credentials.toml";
constexpr std::string_view LOG_DIR_NAME = "logs";
constexpr std::string_view PROFILE_HEADER = "# Zarvo sandbox profile (non-secret)";
constexpr std::string_view CREDENTIAL_HEADER = "# Zarvo sandbox credentials (secret) - do not share";
constexpr std::string_view USERNAME_KEY = "username";
constexpr std::string_view NAMESPACE_KEY = "namespace";
constexpr std::string_view CLIENT_ID_KEY = "client_id";
constexpr std::string_view TOKEN_KEY = "token";
// The connection's keys, each written only when init was given it, in this order after client_id. One more
// stored setting of the connection goes into this block, in connection_lines and
// stored_connection alike.
constexpr std::string_view BROKER_KEY = "broker";
constexpr std::string_view TLS_KEY = "tls";
constexpr std::string_view CAFILE_KEY = "cafile";
constexpr std::string_view WEBSOCKET_KEY = "websocket";
constexpr std::string_view MQTT_VERSION_KEY = "mqtt_version";

// pub and sub append "-pub" or "-sub" to the stored client id.
constexpr std::size_t CLIENT_ID_SUFFIX_BYTES = 4;
constexpr std::size_t MAX_CLIENT_ID_BYTES = zarvo::mqtt::MAX_FIELD_SIZE - CLIENT_ID_SUFFIX_BYTES;

// Client ids and tokens have always been refused these, which the files once held unescaped.
bool has_forbidden_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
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

// A given client id must be one that pub and sub can send.
Result<void, ProfileInitError> check_client_id(std::string_view client_id) {
    if (!is_valid_utf8(client_id)) return unexpected(ProfileInitError::NotUtf8{"client id"});
    ZARVO_TRY(validate_client_id(client_id));
    if (client_id.size() > MAX_CLIENT_ID_BYTES) return unexpected(ProfileInitError::ClientIdTooLong{});
    return {};
}

Result<void, ProfileInitError> check_token(const std::string& token, const ProfileLayout& layout, bool force) {
    if (token.empty()) return unexpected(ProfileInitError::EmptyToken{});
    // Either would be stored, and every pub would then fail on it.
    if (!is_valid_utf8(token)) return unexpected(ProfileInitError::TokenNotUtf8{});
    if (token.size() > zarvo::mqtt::MAX_FIELD_SIZE) return unexpected(ProfileInitError::TokenTooLong{});
    if (has_forbidden_character(token)) return unexpected(ProfileInitError::InvalidToken{});
    if (!force && is_existing_regular_file(layout.credential_file)) {
        return unexpected(ProfileInitError::CredentialExists{layout.credential_file});
    }
    return {};
}

std::string key_line(std::string_view key, std::string_view value) {
    return std::string(key) + " = " + toml_basic_string(value) + "\n";
}

std::string flag_line(std::string_view key) { return std::string(key) + " = true\n"; }

std::string connection_lines(const StoredConnection& connection) {
    std::string lines;
    if (connection.broker) lines += key_line(BROKER_KEY, connection.broker->text());
    if (connection.tls) lines += flag_line(TLS_KEY);
    if (connection.cafile) lines += key_line(CAFILE_KEY, *connection.cafile);
    if (connection.websocket) lines += flag_line(WEBSOCKET_KEY);
    if (connection.mqtt_version) lines += key_line(MQTT_VERSION_KEY, mqtt_version_text(*connection.mqtt_version));
    return lines;
}

std::string profile_text(const ProfileLayout& layout, const std::string& client_id,
                         const StoredConnection& connection) {
    return std::string(PROFILE_HEADER) + "\n" + key_line(USERNAME_KEY, layout.username) +
           key_line(NAMESPACE_KEY, layout.topic_namespace) + key_line(CLIENT_ID_KEY, client_id) +
           connection_lines(connection);
}

std::string credential_text(const std::string& token) {
    return std::string(CREDENTIAL_HEADER) + "\n" + key_line(TOKEN_KEY, token);
}

// The string value of a top-level key, if it has one.
const std::string* string_key(const TomlDocument& document, std::string_view key) {
    const auto value = document.root().get(key);
    return value ? value->as_string() : nullptr;
}

ProfileError missing_key(std::string_view key, std::string_view file_name) {
    return ProfileError::invalid("missing " + std::string(key) + " in " + std::string(file_name));
}

// The text of a profile file, or its read error as an invalid profile.
Result<std::string, ProfileError> as_profile_text(Result<std::string, ReadError> text) {
    if (!text) return unexpected(ProfileError::invalid(text.error().message()));
    return std::move(text).value();
}

// A profile file as the checks see it: nullopt when no regular file (links followed) is there, which they
// call missing; else the opened file, or the error of an open that failed, which its read reports in turn.
using CheckedFile = std::optional<Result<InputFile, int>>;

CheckedFile open_if_regular(const std::filesystem::path& path) {
    auto file = InputFile::open(path.string());
    if (file ? !file->is_regular() : !is_existing_regular_file(path)) return std::nullopt;
    return file;
}

Result<std::string, ProfileError> read_checked_file(CheckedFile& checked) {
    auto& file = *checked;
    if (!file) return unexpected(ProfileError::invalid(os_error_text(file.error())));
    return as_profile_text(require_utf8(file->read_all(MAX_PROFILE_FILE_BYTES)));
}

// Shown as the value of one key=value line: no line break or other control character may end it early.
bool fits_one_line(std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
    }
    return true;
}

// A key of the connection that holds what init would never have written.
ProfileError bad_key(std::string_view key, const std::filesystem::path& file, const std::string& why) {
    return ProfileError::invalid(std::string(key) + " in " + display_path(file) + " " + why);
}

Result<bool, ProfileError> flag_key(const TomlDocument& document, std::string_view key,
                                    const std::filesystem::path& file) {
    const auto value = document.root().get(key);
    if (!value) return false;
    const auto flag = value->as_boolean();
    if (!flag) return unexpected(bad_key(key, file, "must be true or false"));
    return *flag;
}

// The text of a key that must be a string when it is there.
Result<const std::string*, ProfileError> text_key(const TomlDocument& document, std::string_view key,
                                                  const std::filesystem::path& file) {
    const auto value = document.root().get(key);
    if (!value) return nullptr;
    const std::string* text = value->as_string();
    if (!text) return unexpected(bad_key(key, file, "must be a string"));
    return text;
}

// A CA file's path as the profile file may hold it: absolute, and shown on one key=value line.
std::optional<std::string> cafile_problem(std::string_view path) {
    if (path.empty()) return "must not be empty";
    if (!fits_one_line(path)) return "holds a control character";
    if (path.front() != '/') return "must be an absolute path";
    return std::nullopt;
}

// The stored level, a string as init writes it: a number (mqtt_version = 5) is refused as any other form.
Result<std::optional<zarvo::mqtt::ProtocolVersion>, ProfileError> mqtt_version_key(const TomlDocument& document,
                                                                                   const std::filesystem::path& file) {
    constexpr std::string_view expected = "expected \"3.1.1\" or \"5\"";
    const auto value = document.root().get(MQTT_VERSION_KEY);
    if (!value) return std::optional<zarvo::mqtt::ProtocolVersion>{};
    const std::string* text = value->as_string();
    if (!text) return unexpected(bad_key(MQTT_VERSION_KEY, file, "must be a string, " + std::string(expected)));
    const auto version = parse_mqtt_version(*text);
    if (!version) {
        return unexpected(bad_key(MQTT_VERSION_KEY, file, "'" + printable_text(*text) + "': " + std::string(expected)));
    }
    return version;
}

// The connection's keys of a parsed profile file, each of the type and form init writes.
Result<StoredConnection, ProfileError> stored_connection(const TomlDocument& document,
                                                         const std::filesystem::path& file) {
    StoredConnection connection;
    ZARVO_TRY_ASSIGN(broker, text_key(document, BROKER_KEY, file));
    if (broker) {
        auto named = parse_broker(*broker);
        if (!named) {
            const std::string why = "'" + printable_text(*broker) + "': " + named.error().message();
            return unexpected(bad_key(BROKER_KEY, file, why));
        }
        connection.broker = std::move(named).value();
    }
    ZARVO_TRY_ASSIGN(cafile, text_key(document, CAFILE_KEY, file));
    if (cafile) {
        if (const auto problem = cafile_problem(*cafile)) return unexpected(bad_key(CAFILE_KEY, file, *problem));
        connection.cafile = *cafile;
    }
    ZARVO_TRY_ASSIGN(tls, flag_key(document, TLS_KEY, file));
    // A CA file means TLS, as --cafile does on the command line.
    if (!tls && cafile && document.root().get(TLS_KEY)) {
        return unexpected(bad_key(TLS_KEY, file, "is false, but a cafile is named, which means TLS"));
    }
    connection.tls = tls || cafile;
    ZARVO_TRY_ASSIGN(websocket, flag_key(document, WEBSOCKET_KEY, file));
    connection.websocket = websocket;
    ZARVO_TRY_ASSIGN(level, mqtt_version_key(document, file));
    connection.mqtt_version = level;
    return connection;
}

// "0664", "1777": the permission bits with the special ones in front.
std::string mode_text(mode_t mode) {
    std::string text;
    for (int shift = 9; shift >= 0; shift -= 3) text += static_cast<char>('0' + ((mode >> shift) & 7));
    return text;
}

// Why the file or folder is no one's but the caller's to change, or nothing when it is.
std::optional<std::string> exposure(const std::filesystem::path& path, const struct stat& info, uid_t caller) {
    if (info.st_uid != caller) {
        const std::string shown = display_path(path);
        return shown + " is owned by uid " + std::to_string(info.st_uid) + ", not by uid " + std::to_string(caller) +
               " that runs zarvoctl; run: chown " + std::to_string(caller) + " " + shown;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        const std::string shown = display_path(path);
        return shown + " is writable by " + ((info.st_mode & S_IWOTH) ? "others" : "its group") + " (mode " +
               mode_text(info.st_mode & 07777) + "); run: chmod go-w " + shown;
    }
    return std::nullopt;
}

// As ssh refuses a configuration others can write: whoever could change the profile file could send the
// token elsewhere.
Result<void, ProfileError> check_private(const ProfileLayout& layout, const struct stat& file_info,
                                         const StoredConnection& connection) {
    const auto refused = [&](const std::string& why) {
        const std::string what = connection.broker ? "a broker" : "a CA file";
        return unexpected(ProfileError::exposed(display_path(layout.profile_file) + " names " + what +
                                                ", so it is used only when nobody else can change it: " + why));
    };
    struct stat dir_info {};
    if (::stat(layout.profile_dir.c_str(), &dir_info) != 0) {
        return unexpected(ProfileError::invalid(display_path(layout.profile_dir) + ": " + os_error_text(errno)));
    }
    const uid_t caller = ::geteuid();
    if (const auto why = exposure(layout.profile_dir, dir_info, caller)) return refused(*why);
    if (const auto why = exposure(layout.profile_file, file_info, caller)) return refused(*why);
    return {};
}

// The connection of an opened profile file, and the file and its folder private when it binds the token.
Result<StoredConnection, ProfileError> checked_connection(const ProfileLayout& layout, const TomlDocument& document,
                                                          const InputFile& file) {
    ZARVO_TRY_ASSIGN(connection, stored_connection(document, layout.profile_file));
    if (connection.binds_token()) ZARVO_TRY(check_private(layout, file.status(), connection));
    return connection;
}

struct ListedValues {
    std::string client_id;
    StoredConnection connection;
};

// The client id and connection of a profile as read_profile reads them, the credential file left alone.
Result<ListedValues, ProfileError> read_listed(const ProfileLayout& layout) {
    auto checked = open_if_regular(layout.profile_file);
    if (!checked) return unexpected(ProfileError::profile_missing(layout.profile_file));
    ZARVO_TRY_ASSIGN(source, read_checked_file(checked));
    auto table = parse_toml(source);
    if (!table) return unexpected(ProfileError::invalid(table.error().message()));
    const std::string* client_id = string_key(*table, CLIENT_ID_KEY);
    if (!client_id) return unexpected(missing_key(CLIENT_ID_KEY, PROFILE_FILE_NAME));
    if (!fits_one_line(*client_id)) {
        return unexpected(ProfileError::invalid(std::string(CLIENT_ID_KEY) + " in " + std::string(PROFILE_FILE_NAME) +
                                                " holds a control character"));
    }
    ZARVO_TRY_ASSIGN(connection, checked_connection(layout, *table, **checked));
    return ListedValues{*client_id, std::move(connection)};
}

// The names of the entries of `root` (an empty one is the current folder), sorted bytewise.
Result<std::vector<std::string>, ReadError> entry_names(const std::filesystem::path& root) {
    const auto failed = [&root](const std::error_code& error) {
        return ReadError{"failed to read " + display_path(root) + ": " + os_error_text(error.value())};
    };
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entry(root.empty() ? std::filesystem::path(".") : root, error);
    if (error) {
        if (error.value() == ENOENT) return names;
        return unexpected(failed(error));
    }
    for (; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    if (error) return unexpected(failed(error));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::filesystem::path default_profile_root() {
    if (const char* root = std::getenv("ZARVO_SANDBOX_PROFILE_ROOT")) return root;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".zarvo" / "sandbox";
}

std::filesystem::path chosen_profile_root(const std::optional<std::string>& given) {
    return given ? std::filesystem::path(*given) : default_profile_root();
}

namespace {

// The layout's paths, without looking at the disk. The user name is one path component of its own: '.' and
// '..' would make the root, or its parent, the profile folder.
Result<ProfileLayout, TopicError> profile_paths(std::string_view username, const std::filesystem::path& root) {
    ZARVO_TRY(validate_username(username));
    if (username == "." || username == "..") return unexpected(TopicError{TopicError::Kind::DotUsername, {}});
    ProfileLayout layout;
    layout.username = std::string(username);
    layout.topic_namespace = sandbox_namespace(username);
    layout.profile_dir = root / layout.username;
    layout.profile_file = layout.profile_dir / PROFILE_FILE_NAME;
    layout.credential_file = layout.profile_dir / CREDENTIAL_FILE_NAME;
    layout.log_dir = layout.profile_dir / LOG_DIR_NAME;
    return layout;
}

}  // namespace

Result<ProfileLayout, TopicError> profile_layout(std::string_view username, const std::filesystem::path& root) {
    ZARVO_TRY_ASSIGN(layout, profile_paths(username, root));
    layout.credential_exists = is_existing_regular_file(layout.credential_file);
    return layout;
}

bool is_existing_regular_file(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

std::string ProfileInitError::message() const {
    struct Text {
        std::string operator()(const TopicError& error) const { return error.message(); }
        std::string operator()(const InvalidClientId& error) const {
            return "client id contains invalid characters (quotes, backslashes, control characters are not "
                   "allowed): " +
                   error.client_id;
        }
        std::string operator()(const NotUtf8& error) const { return std::string(error.what) + " is not valid UTF-8"; }
        std::string operator()(ClientIdTooLong) const {
            return "client id is longer than " + std::to_string(MAX_CLIENT_ID_BYTES) +
                   " bytes, the most an MQTT client identifier can hold with its -pub or -sub suffix";
        }
        std::string operator()(EmptyToken) const { return "credential token must not be empty"; }
        std::string operator()(TokenNotUtf8) const {
            return std::string(CREDENTIAL_TOKEN_VARIABLE) + " is not valid UTF-8";
        }
        std::string operator()(TokenTooLong) const {
            return std::string(CREDENTIAL_TOKEN_VARIABLE) + " is longer than " +
                   std::to_string(zarvo::mqtt::MAX_FIELD_SIZE) + " bytes, the most an MQTT password can hold";
        }
        std::string operator()(InvalidToken) const {
            return "credential token contains invalid characters (quotes, backslashes, control characters are not "
                   "allowed)";
        }
        std::string operator()(const CredentialExists& error) const {
            return "credential file already exists at " + display_path(error.credential_file) +
                   "; pass --force to overwrite";
        }
        std::string operator()(const BadCaFile& error) const {
            return "--cafile " + display_path(error.cafile) + ": " + error.why;
        }
        std::string operator()(const BrokerChange& error) const {
            return "the kept credential file " + display_path(error.credential_file) + " holds a token stored for " +
                   error.stored_for + "; pass --force to use it with " + error.now + ", or set a new token in " +
                   CREDENTIAL_TOKEN_VARIABLE;
        }
        std::string operator()(const FileError& error) const { return error.message(); }
    };
    return std::visit(Text{}, kind);
}

std::optional<zarvo::mqtt::ProtocolVersion> parse_mqtt_version(std::string_view text) {
    using zarvo::mqtt::ProtocolVersion;
    if (text == "3.1.1") return ProtocolVersion::V3_1_1;
    if (text == "5") return ProtocolVersion::V5;
    return std::nullopt;
}

std::string_view mqtt_version_text(zarvo::mqtt::ProtocolVersion version) {
    return version == zarvo::mqtt::ProtocolVersion::V5 ? "5" : "3.1.1";
}

Result<void, ProfileInitError> validate_client_id(std::string_view client_id) {
    if (client_id.empty() || has_forbidden_character(client_id)) {
        return unexpected(ProfileInitError::InvalidClientId{std::string(client_id)});
    }
    return {};
}

namespace {

// The CA file as pub will find it from any folder: absolute, its "." steps left out ("..", which a link
// may turn elsewhere, is kept), and a regular file that can be read now.
Result<std::string, ProfileInitError> stored_cafile(const std::string& given) {
    const auto refused = [&given](std::string why) {
        return unexpected(ProfileInitError::BadCaFile{given, std::move(why)});
    };
    if (!is_valid_utf8(given)) return refused("the path is not valid UTF-8, which profile.toml cannot hold");
    std::error_code error;
    const auto absolute = std::filesystem::absolute(given, error);
    if (error) return refused(os_error_text(error.value()));
    std::filesystem::path path;
    for (const auto& step : absolute) {
        if (step != ".") path /= step;
    }
    if (!fits_one_line(path.native())) return refused("the path holds a control character");
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int code = errno;
        struct stat link {};
        if (code == ENOENT && ::lstat(path.c_str(), &link) == 0) return refused("a link to nothing");
        return refused(code == ENOENT ? "no such file" : os_error_text(code));
    }
    if (!S_ISREG(info.st_mode)) return refused(S_ISDIR(info.st_mode) ? "a directory" : "not a regular file");
    // Opened as pub opens it, never waiting: a regular file cannot make it wait.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return refused(os_error_text(errno));
    return path.string();
}

// Where the token goes: host and port, and whether over TLS.
struct Destination {
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
    bool named_port = false;  // else the transport's

    std::string text() const { return host_and_port(host, port) + (tls ? " over TLS" : " without TLS"); }
};

Destination destination_of(const StoredConnection& connection) {
    const std::string host = connection.broker ? connection.broker->host : std::string(SANDBOX_BROKER_HOST);
    const auto port = connection.broker && connection.broker->port
                          ? *connection.broker->port
                          : default_broker_port(connection.tls, connection.websocket);
    return {host, port, connection.tls, connection.broker && connection.broker->port};
}

std::string lower_host(std::string host) {
    for (char& c : host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return host;
}

// Where the profile file being replaced sends the token, or why that cannot be told. A missing one sent
// it nowhere of its own: the built-in host.
Result<Destination, std::string> stored_destination(const ProfileLayout& layout) {
    auto checked = open_if_regular(layout.profile_file);
    if (!checked) return destination_of({});
    auto source = read_checked_file(checked);
    if (!source) return unexpected(source.error().message());
    auto table = parse_toml(*source);
    if (!table) return unexpected(std::string("a profile file that is not TOML"));
    auto connection = stored_connection(*table, layout.profile_file);
    if (!connection) return unexpected(connection.error().message());
    return destination_of(*connection);
}

// A kept token moves to another host or port, or loses TLS, only with --force; a port that only follows the
// transport (TLS or a WebSocket added) stays with the same broker. Which broker a profile file that cannot
// be read was for is unknown: the built-in host may still take it, as it always could.
Result<void, ProfileInitError> check_token_stays(const ProfileLayout& layout, const StoredConnection& connection) {
    if (!is_existing_regular_file(layout.credential_file)) return {};
    const Destination now = destination_of(connection);
    const auto before = stored_destination(layout);
    if (!before) {
        if (!connection.broker) return {};
        return unexpected(ProfileInitError::BrokerChange{
            layout.credential_file, "a broker that cannot be told (" + before.error() + ")", now.text()});
    }
    const bool port_moved = (before->named_port || now.named_port) && before->port != now.port;
    const bool moved = lower_host(before->host) != lower_host(now.host) || port_moved || (before->tls && !now.tls);
    if (!moved) return {};
    return unexpected(ProfileInitError::BrokerChange{layout.credential_file, before->text(), now.text()});
}

}  // namespace

Result<InitializedProfile, ProfileInitError> init_profile(std::string_view username, const std::filesystem::path& root,
                                                          const ProfileInitOptions& options) {
    ZARVO_TRY_ASSIGN(layout, profile_layout(username, root));
    if (!is_valid_utf8(username)) return unexpected(ProfileInitError::NotUtf8{"sandbox username"});
    if (options.client_id) ZARVO_TRY(check_client_id(*options.client_id));
    if (options.token) ZARVO_TRY(check_token(*options.token, layout, options.force));
    StoredConnection connection = options.connection;
    if (connection.cafile) {
        ZARVO_TRY_ASSIGN(cafile, stored_cafile(*connection.cafile));
        connection.cafile = std::move(cafile);
        connection.tls = true;
    }
    if (!options.token && !options.force) ZARVO_TRY(check_token_stays(layout, connection));
    for (const auto* dir : {&layout.profile_dir, &layout.log_dir}) ZARVO_TRY(create_private_dir(*dir));
    const std::string& client_id = options.client_id ? *options.client_id : layout.username;
    const FileAccess access = connection.binds_token() ? FileAccess::OwnerWritable : FileAccess::Default;
    ZARVO_TRY(replace_file(layout.profile_file, profile_text(layout, client_id, connection), access));
    if (options.token) {
        ZARVO_TRY(replace_file(layout.credential_file, credential_text(*options.token), FileAccess::OwnerOnly));
    }
    // The user name was accepted above, so the layout is computed again without fail.
    return InitializedProfile{std::move(*profile_layout(username, root)), options.token.has_value(),
                              std::move(connection)};
}

Result<Profile, ProfileError> read_profile(const std::string& username, const std::filesystem::path& root) {
    auto layout = profile_paths(username, root);
    if (!layout) return unexpected(ProfileError::invalid(layout.error().message()));
    // Each file is opened once: whether it is there and what it holds come from the same open.
    auto profile_file = open_if_regular(layout->profile_file);
    if (!profile_file) return unexpected(ProfileError::profile_missing(layout->profile_file));
    auto credential_file = open_if_regular(layout->credential_file);
    if (!credential_file) return unexpected(ProfileError::credentials_missing(layout->credential_file));
    ZARVO_TRY_ASSIGN(profile_source, read_checked_file(profile_file));
    ZARVO_TRY_ASSIGN(credential_source, read_checked_file(credential_file));

    auto profile_table = parse_toml(profile_source);
    if (!profile_table) return unexpected(ProfileError::invalid(profile_table.error().message()));
    // No line of the credential file may be quoted: it holds the token.
    auto credential_table = parse_toml(credential_source);
    if (!credential_table) return unexpected(ProfileError::invalid(credential_table.error().reduced_message()));

    const std::string* client_id = string_key(*profile_table, CLIENT_ID_KEY);
    if (!client_id) return unexpected(missing_key(CLIENT_ID_KEY, PROFILE_FILE_NAME));
    const std::string* token = string_key(*credential_table, TOKEN_KEY);
    if (!token) return unexpected(missing_key(TOKEN_KEY, CREDENTIAL_FILE_NAME));
    ZARVO_TRY_ASSIGN(connection, checked_connection(*layout, *profile_table, **profile_file));
    return Profile{username, *client_id, *token, std::move(connection)};
}

Result<StoredConnection, ProfileError> read_stored_connection(const ProfileLayout& layout) {
    auto checked = open_if_regular(layout.profile_file);
    if (!checked || !*checked) return StoredConnection{};
    auto source = read_checked_file(checked);
    if (!source) return StoredConnection{};
    auto table = parse_toml(*source);
    if (!table) return StoredConnection{};
    return checked_connection(layout, *table, **checked);
}

Result<ProfileList, ReadError> list_profiles(const std::filesystem::path& root) {
    ZARVO_TRY_ASSIGN(names, entry_names(root));
    ProfileList list;
    for (const auto& name : names) {
        const auto profile_file = root / name / PROFILE_FILE_NAME;
        const auto skip = [&](std::string reason) { list.skipped.push_back({profile_file, std::move(reason)}); };
        // A folder that may not be searched could hold a profile: that is reported, not passed over.
        struct stat info {};
        if (::stat(profile_file.c_str(), &info) != 0) {
            const int code = errno;
            if (code != ENOENT && code != ENOTDIR && code != ELOOP) {
                skip(ProfileError::invalid(os_error_text(code)).message());
            }
            continue;
        }
        if (!S_ISREG(info.st_mode)) continue;
        // First, so that no message about the name holds it raw.
        if (!fits_one_line(name)) {
            skip(ProfileError::invalid("the user name is not valid UTF-8 or holds a control character").message());
            continue;
        }
        auto layout = profile_layout(name, root);
        if (!layout) {
            skip(ProfileError::invalid(layout.error().message()).message());
            continue;
        }
        auto values = read_listed(*layout);
        if (!values) {
            skip(values.error().message());
            continue;
        }
        list.profiles.push_back({std::move(layout->username), std::move(layout->topic_namespace),
                                 std::move(values->client_id), layout->credential_exists,
                                 std::move(values->connection)});
    }
    return list;
}

}  // namespace zarvo

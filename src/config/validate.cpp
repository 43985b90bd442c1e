/*
 * Turns the text of a broker configuration into a BrokerConfig, stopping at the first problem.
 * validate_file reads the file and hands its text to validate_str, which parses it, looks up the
 * sections and then reads their keys. The required_* readers check type and range and return a
 * Result; store moves the value into its field, and ZARVO_TRY sends an error straight back to the
 * caller.
 */
#include "config/validate.h"

#include <utility>

#include "base/files.h"
#include "base/utf8.h"
#include "toml/toml_reader.h"

namespace zarvo {

std::string ConfigError::message() const {
    std::string text;
    // A path may hold bytes that are not UTF-8, so they are replaced before the text is shown.
    if (file) text += "File:\n" + lossy_utf8(*file) + "\n\n";
    if (key) text += "Key:\n" + *key + "\n\n";
    if (line) text += "Line:\n" + std::to_string(*line) + "\n\n";
    return text + "Reason:\n" + reason;
}

namespace {

// The readers of sections and keys; each error names the section or the full dotted key.

ConfigError key_error(std::string_view key, std::string_view reason) {
    // Leaves the line unset: only syntax errors come with one.
    return ConfigError{std::nullopt, std::string(key), std::nullopt, std::string(reason)};
}

// Looks up the part of `key` after its last dot in `section`.
std::optional<TomlValue> find(const TomlTable& section, std::string_view key) {
    // For "server.mqtt_port" this looks up "mqtt_port"; a name without a dot is looked up whole.
    const std::size_t dot = key.rfind('.');
    return section.get(dot == std::string_view::npos ? key : key.substr(dot + 1));
}

// The section's table (never null on success); a section that is not a table counts as missing.
Result<TomlTable, ConfigError> required_table(const TomlTable& root, std::string_view section) {
    const auto node = root.get(section);
    // A missing section and one written as `server = 5` both end as nullopt here, so they give the
    // same message.
    auto table = node ? node->as_table() : std::nullopt;
    if (!table) return unexpected(key_error(section, "missing required section"));
    return *table;
}

Result<std::string, ConfigError> required_string(const TomlTable& section, std::string_view key) {
    const auto node = find(section, key);
    if (!node) return unexpected(key_error(key, "missing required key"));
    const std::string* text = node->as_string();
    if (text == nullptr) return unexpected(key_error(key, "must be a string"));
    // Every text of the configuration is read through here, so none is empty on success; a string
    // of spaces passes.
    if (text->empty()) return unexpected(key_error(key, "must not be empty"));
    return *text;
}

Result<std::int64_t, ConfigError> required_integer(const TomlTable& section, std::string_view key) {
    const auto node = find(section, key);
    if (!node) return unexpected(key_error(key, "missing required key"));
    const auto number = node->as_integer();
    // Asks whether an integer is there, not what it is: 0 gets through and is left to the range
    // checks of the callers.
    if (!number) return unexpected(key_error(key, "must be an integer"));
    return *number;
}

Result<std::uint16_t, ConfigError> required_port(const TomlTable& section, std::string_view key) {
    ZARVO_TRY_ASSIGN(number, required_integer(section, key));
    // The range is checked on the 64-bit number, before the cast: 65537 would otherwise narrow to
    // port 1.
    if (number < 1 || number > 65535) return unexpected(key_error(key, "must be between 1 and 65535"));
    return static_cast<std::uint16_t>(number);
}

Result<std::uint32_t, ConfigError> required_positive_u32(const TomlTable& section, std::string_view key) {
    ZARVO_TRY_ASSIGN(number, required_integer(section, key));
    // The upper bound matters as much as the lower: 4294967296 would narrow to 0.
    if (number < 1 || number > 4294967295) return unexpected(key_error(key, "must be a positive integer"));
    return static_cast<std::uint32_t>(number);
}

Result<bool, ConfigError> required_bool(const TomlTable& section, std::string_view key) {
    const auto node = find(section, key);
    if (!node) return unexpected(key_error(key, "missing required key"));
    const auto flag = node->as_boolean();
    // Tests for the presence of a boolean, so `enabled = false` is read as false and not refused.
    if (!flag) return unexpected(key_error(key, "must be a boolean"));
    return *flag;
}

// Reading the whole configuration, in the order its problems are reported.

struct Sections {
    // Optional so that the struct can start empty and be filled one section at a time;
    // required_sections returns it only with all five set, which is why validate_str dereferences
    // them without a check.
    std::optional<TomlTable> server;
    std::optional<TomlTable> paths;
    std::optional<TomlTable> limits;
    std::optional<TomlTable> auth;
    std::optional<TomlTable> log;
};

using Step = Result<void, ConfigError>;

// Stores what a reader returned in `field`, or passes its error on.
template <class T, class Field>
Step store(Field& field, Result<T, ConfigError> read) {
    // The value goes through a local of type T, so the field may be of another type that T can be
    // assigned to, such as the optional tables of Sections. On an error the field keeps what it
    // had.
    ZARVO_TRY_ASSIGN(value, std::move(read));
    field = std::move(value);
    return {};
}

ConfigError syntax_error(std::string_view text, const TomlError& error) {
    std::optional<std::size_t> line;
    // An error without an offset leaves the line unset, and the message then has no Line block.
    if (error.offset) line = line_at_offset(text, *error.offset);
    return ConfigError{std::nullopt, std::nullopt, line, error.message()};
}

// All five sections are looked up before any key.
Result<Sections, ConfigError> required_sections(const TomlTable& root) {
    // The order decides which problem is named: with server and log both missing, the error is
    // about server, while a missing log is reported ahead of a bad server.host.
    Sections sections;
    ZARVO_TRY(store(sections.server, required_table(root, "server")));
    ZARVO_TRY(store(sections.paths, required_table(root, "paths")));
    ZARVO_TRY(store(sections.limits, required_table(root, "limits")));
    ZARVO_TRY(store(sections.auth, required_table(root, "auth")));
    ZARVO_TRY(store(sections.log, required_table(root, "log")));
    return sections;
}

// A failure can leave config partly filled, with the host set but not the ports; validate_str then
// returns the error and drops config.
Step read_server(const TomlTable& server, BrokerConfig& config) {
    ZARVO_TRY(store(config.host, required_string(server, "server.host")));
    ZARVO_TRY(store(config.mqtt_port, required_port(server, "server.mqtt_port")));
    ZARVO_TRY(store(config.mqtts_port, required_port(server, "server.mqtts_port")));
    ZARVO_TRY(store(config.ws_port, required_port(server, "server.ws_port")));
    ZARVO_TRY(store(config.wss_port, required_port(server, "server.wss_port")));
    return {};
}

Step read_paths(const TomlTable& paths, BrokerConfig& config) {
    ZARVO_TRY(store(config.data_dir, required_string(paths, "paths.data_dir")));
    ZARVO_TRY(store(config.log_dir, required_string(paths, "paths.log_dir")));
    ZARVO_TRY(store(config.cert_dir, required_string(paths, "paths.cert_dir")));
    return {};
}

Step read_limits(const TomlTable& limits, BrokerConfig& config) {
    // Gives the four limits one rule, from 1 to 4294967295, so 0 cannot stand for "no limit".
    const auto limit = [&](std::uint32_t& field, std::string_view key) {
        return store(field, required_positive_u32(limits, key));
    };
    ZARVO_TRY(limit(config.max_connections, "limits.max_connections"));
    ZARVO_TRY(limit(config.max_connections_per_ip, "limits.max_connections_per_ip"));
    ZARVO_TRY(limit(config.max_message_size, "limits.max_message_size"));
    ZARVO_TRY(limit(config.max_messages_per_second, "limits.max_messages_per_second"));
    return {};
}

}  // namespace

Result<BrokerConfig, ConfigError> validate_str(std::string_view text) {
    const auto document = parse_toml(text);
    // The text is passed along because the parser reports a position in it, which has to be turned
    // into a line number. Nothing is looked up in a text that does not parse.
    if (!document) return unexpected(syntax_error(text, document.error()));
    ZARVO_TRY_ASSIGN(sections, required_sections(document->root()));

    BrokerConfig config;
    ZARVO_TRY(read_server(*sections.server, config));
    ZARVO_TRY(read_paths(*sections.paths, config));
    ZARVO_TRY(read_limits(*sections.limits, config));
    // With a single key each, auth and log are read in place, after the limits, so their problems
    // come last.
    ZARVO_TRY(store(config.auth_enabled, required_bool(*sections.auth, "auth.enabled")));
    ZARVO_TRY(store(config.log_level, required_string(*sections.log, "log.level")));
    return config;
}

Result<BrokerConfig, ConfigError> validate_file(const std::filesystem::path& path) {
    auto text = read_utf8_file(path.string(), MAX_CONFIG_BYTES);
    if (!text) {
        return unexpected(
            ConfigError{path.string(), std::nullopt, std::nullopt, "failed to read config: " + text.error().message()});
    }
    auto config = validate_str(*text);
    // validate_str sees only text, so the file is added here to whatever error it returned; its
    // key, line and reason stay as they were.
    if (!config) config.error().file = path.string();
    return config;
}

}  // namespace zarvo

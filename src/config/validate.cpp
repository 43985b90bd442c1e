#include "config/validate.h"

#include <utility>

#include "base/os_text.h"
#include "config/key_readers.h"
#include "toml/toml_reader.h"

std::string ConfigError::message() const {
    std::string text;
    if (file) text += "File:\n" + lossy_utf8(*file) + "\n\n";
    if (key) text += "Key:\n" + *key + "\n\n";
    if (line) text += "Line:\n" + std::to_string(*line) + "\n\n";
    return text + "Reason:\n" + reason;
}

namespace {

struct Sections {
    const toml::table* server = nullptr;
    const toml::table* paths = nullptr;
    const toml::table* limits = nullptr;
    const toml::table* auth = nullptr;
    const toml::table* log = nullptr;
};

using Step = Result<void, ConfigError>;

// Stores what a reader returned in `field`, or passes its error on.
template <class T, class Field>
Step store(Field& field, Result<T, ConfigError> read) {
    if (!read) return unexpected(std::move(read).error());
    field = std::move(read).value();
    return {};
}

ConfigError syntax_error(std::string_view text, const TomlError& error) {
    std::optional<std::size_t> line;
    if (error.offset) line = line_at_offset(text, *error.offset);
    return ConfigError{std::nullopt, std::nullopt, line, error.message()};
}

// All five sections are looked up before any key.
Result<Sections, ConfigError> required_sections(const toml::table& root) {
    Sections sections;
    Step step = store(sections.server, required_table(root, "server"));
    if (step) step = store(sections.paths, required_table(root, "paths"));
    if (step) step = store(sections.limits, required_table(root, "limits"));
    if (step) step = store(sections.auth, required_table(root, "auth"));
    if (step) step = store(sections.log, required_table(root, "log"));
    if (!step) return unexpected(std::move(step).error());
    return sections;
}

Step read_server(const toml::table& server, BrokerConfig& config) {
    Step step = store(config.host, required_string(server, "server.host"));
    if (step) step = store(config.mqtt_port, required_port(server, "server.mqtt_port"));
    if (step) step = store(config.mqtts_port, required_port(server, "server.mqtts_port"));
    if (step) step = store(config.ws_port, required_port(server, "server.ws_port"));
    if (step) step = store(config.wss_port, required_port(server, "server.wss_port"));
    return step;
}

Step read_paths(const toml::table& paths, BrokerConfig& config) {
    Step step = store(config.data_dir, required_string(paths, "paths.data_dir"));
    if (step) step = store(config.log_dir, required_string(paths, "paths.log_dir"));
    if (step) step = store(config.cert_dir, required_string(paths, "paths.cert_dir"));
    return step;
}

Step read_limits(const toml::table& limits, BrokerConfig& config) {
    const auto limit = [&](std::uint32_t& field, std::string_view key) {
        return store(field, required_positive_u32(limits, key));
    };
    Step step = limit(config.max_connections, "limits.max_connections");
    if (step) step = limit(config.max_connections_per_ip, "limits.max_connections_per_ip");
    if (step) step = limit(config.max_message_size, "limits.max_message_size");
    if (step) step = limit(config.max_messages_per_second, "limits.max_messages_per_second");
    return step;
}

}  // namespace

Result<BrokerConfig, ConfigError> validate_str(std::string_view text) {
    const auto root = parse_toml(text);
    if (!root) return unexpected(syntax_error(text, root.error()));
    const auto sections = required_sections(*root);
    if (!sections) return unexpected(sections.error());

    BrokerConfig config;
    Step step = read_server(*sections->server, config);
    if (step) step = read_paths(*sections->paths, config);
    if (step) step = read_limits(*sections->limits, config);
    if (step) step = store(config.auth_enabled, required_bool(*sections->auth, "auth.enabled"));
    if (step) step = store(config.log_level, required_string(*sections->log, "log.level"));
    if (!step) return unexpected(std::move(step).error());
    return config;
}

Result<BrokerConfig, ConfigError> validate_file(const std::filesystem::path& path) {
    auto text = read_utf8_file(path.string(), MAX_CONFIG_BYTES);
    if (!text) {
        return unexpected(
            ConfigError{path.string(), std::nullopt, std::nullopt, "failed to read config: " + text.error().message()});
    }
    auto config = validate_str(*text);
    if (!config) config.error().file = path.string();
    return config;
}

/*
 * Reads single settings out of a toml++ document and turns each problem into a ConfigError. A
 * caller first gets a section from required_table, then passes it to the key readers together with
 * the full dotted key; find uses the last part for the lookup, while errors keep the whole key.
 * required_port and required_positive_u32 build on required_integer and add a range check.
 */
#include "config/key_readers.h"

namespace {

// File and line stay empty here, since a reader knows only the key.
ConfigError key_error(std::string_view key, std::string_view reason) {
    return ConfigError{std::nullopt, std::string(key), std::nullopt, std::string(reason)};
}

const toml::node* find(const toml::table& section, std::string_view key) {
    const std::size_t dot = key.rfind('.');
    return section.get(dot == std::string_view::npos ? key : key.substr(dot + 1));
}

}  // namespace

Result<const toml::table*, ConfigError> required_table(const toml::table& root, std::string_view section) {
    const toml::node* node = root.get(section);
    if (node == nullptr || !node->is_table()) return unexpected(key_error(section, "missing required section"));
    // The pointer leads into `root`, so the root table must outlive it.
    return node->as_table();
}

Result<std::string, ConfigError> required_string(const toml::table& section, std::string_view key) {
    const toml::node* node = find(section, key);
    if (node == nullptr) return unexpected(key_error(key, "missing required key"));
    const auto* text = node->as_string();
    if (text == nullptr) return unexpected(key_error(key, "must be a string"));
    if (text->get().empty()) return unexpected(key_error(key, "must not be empty"));
    return text->get();
}

Result<std::int64_t, ConfigError> required_integer(const toml::table& section, std::string_view key) {
    const toml::node* node = find(section, key);
    if (node == nullptr) return unexpected(key_error(key, "missing required key"));
    // A value of another TOML type gives null here, so a quoted "1883" is refused rather than
    // converted.
    const auto* number = node->as_integer();
    if (number == nullptr) return unexpected(key_error(key, "must be an integer"));
    return number->get();
}

Result<std::uint16_t, ConfigError> required_port(const toml::table& section, std::string_view key) {
    auto number = required_integer(section, key);
    if (!number) return unexpected(std::move(number).error());
    // The range is tested on the 64-bit value before narrowing: 65537 cast directly would become
    // 1.
    if (*number < 1 || *number > 65535) return unexpected(key_error(key, "must be between 1 and 65535"));
    return static_cast<std::uint16_t>(*number);
}

Result<std::uint32_t, ConfigError> required_positive_u32(const toml::table& section, std::string_view key) {
    auto number = required_integer(section, key);
    if (!number) return unexpected(std::move(number).error());
    // 4294967295 is the largest 32-bit value; 4294967296 would wrap to 0 if cast unchecked.
    if (*number < 1 || *number > 4294967295) return unexpected(key_error(key, "must be a positive integer"));
    return static_cast<std::uint32_t>(*number);
}

Result<bool, ConfigError> required_bool(const toml::table& section, std::string_view key) {
    const toml::node* node = find(section, key);
    if (node == nullptr) return unexpected(key_error(key, "missing required key"));
    const auto* flag = node->as_boolean();
    if (flag == nullptr) return unexpected(key_error(key, "must be a boolean"));
    return flag->get();
}

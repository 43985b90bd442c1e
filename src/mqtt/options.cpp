/*
 * Builds one connection's options from a profile, with the token as password; fields not set here
 * keep their defaults.
 */
#include "mqtt/options.h"

MqttOptions make_options(const Profile& profile, std::string_view host, std::uint16_t port, std::string_view suffix) {
    MqttOptions options;
    options.client_id = profile.client_id + std::string(suffix);
    options.host = std::string(host);
    options.port = port;
    options.username = profile.username;
    options.password = profile.token;
    return options;
}

/*
 * Combines the command line's connection with the one a profile stores, and derives the broker's
 * address and the MQTT options from the result. No state is kept. with_stored_connection has to
 * come first, because the default port and the options are read from the merged connection alone.
 */
#include "sandbox/connection.h"

namespace zarvo {

BrokerAddress sandbox_broker(const Connection& connection) {
    const bool tls = std::holds_alternative<TlsTransport>(connection.transport);
    return {std::string(SANDBOX_BROKER_HOST), default_broker_port(tls, connection.websocket)};
}

Connection with_stored_connection(Connection connection, const StoredConnection& stored) {
    auto* tls = std::get_if<TlsTransport>(&connection.transport);
    // tls was taken before this assignment and stays null, so the next step touches only a TLS
    // transport the command line gave.
    if (!tls && stored.tls) connection.transport = TlsTransport{stored.cafile};
    // --tls alone names no CA file: the profile's still decides whom TLS trusts.
    if (tls && !tls->cafile) tls->cafile = stored.cafile;
    connection.websocket = connection.websocket || stored.websocket;
    // protocol_version holds a level even when none was typed, so the flag is what tells a choice
    // from the default.
    if (!connection.protocol_version_typed && stored.mqtt_version) connection.protocol_version = *stored.mqtt_version;
    return connection;
}

BrokerAddress broker_address(const Connection& connection, const StoredConnection& stored) {
    if (!stored.broker) return sandbox_broker(connection);
    const bool tls = std::holds_alternative<TlsTransport>(connection.transport);
    // A stored broker without a port gets 8084 for TLS over a WebSocket.
    return {stored.broker->host, stored.broker->port.value_or(default_broker_port(tls, connection.websocket))};
}

std::string broker_text(const BrokerAddress& broker) { return host_and_port(broker.host, broker.port); }

std::optional<std::uint32_t> kept_session_expiry(const Connection& connection, bool clean_session) {
    if (connection.protocol_version != zarvo::mqtt::ProtocolVersion::V5 || clean_session) return std::nullopt;
    return connection.session_expiry_s.value_or(SESSION_KEPT_FOR_GOOD);
}

zarvo::mqtt::Options make_options(const Profile& profile, const BrokerAddress& broker, std::string_view suffix,
                                  const Connection& connection) {
    zarvo::mqtt::Options options;
    // The suffix keeps pub and sub of one profile apart, since a broker drops the older of two
    // connections with one client id. An id the user chose gets no suffix.
    options.client_id = connection.client_id ? *connection.client_id : profile.client_id + std::string(suffix);
    options.host = broker.host;
    options.port = broker.port;
    options.username = profile.username;
    options.password = profile.token;
    options.max_packet_size = SANDBOX_MAX_PACKET_SIZE;
    if (const auto* tls = std::get_if<TlsTransport>(&connection.transport)) {
        options.tls = zarvo::mqtt::TlsSettings{broker.host, tls->cafile.value_or("")};
    }
    if (connection.websocket) options.websocket = zarvo::mqtt::WebSocketSettings{std::string(SANDBOX_BROKER_WS_PATH)};
    options.keep_alive_s = connection.keepalive_s;
    // The client id stays the same from run to run, so a broker that keeps sessions finds this one again.
    options.clean_session = !connection.session;
    options.protocol_version = connection.protocol_version;
    // Reads clean_session, so it must follow the line that sets it.
    options.session_expiry_s = kept_session_expiry(connection, options.clean_session);
    return options;
}

}  // namespace zarvo

/*
 * Reads HOST[:PORT] into a host and an optional port, and writes the pair back as text.
 * parse_broker checks the bytes and the overall shape first, then hands a text that starts with a
 * bracket to parse_bracketed and splits the others for check_name and parse_port; the first rule
 * broken decides the error. Nothing is looked up or connected to, and no state is kept between
 * calls. A parsed IPv6 host is stored without brackets and known later by its colon, which no
 * accepted name or IPv4 address contains.
 */
#include "sandbox/broker_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace zarvo {

namespace {

using Parsed = Result<NamedBroker, BrokerSyntaxError>;

Parsed refused(BrokerSyntaxError::Kind kind) { return unexpected(BrokerSyntaxError{kind}); }

// Plain ranges instead of isalnum, so the locale cannot widen what counts as a letter.
bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Decimal digits from 1 to 65535; a leading zero is only a zero.
Result<std::uint16_t, BrokerSyntaxError> parse_port(std::string_view text) {
    if (text.empty()) return unexpected(BrokerSyntaxError{BrokerSyntaxError::Kind::EmptyPort});
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return unexpected(BrokerSyntaxError{BrokerSyntaxError::Kind::BadPort});
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so value stays far from overflow however long the text is. It
        // also means "99999x" is out of range at its fifth digit, before the x is seen.
        if (value > 65535) return unexpected(BrokerSyntaxError{BrokerSyntaxError::Kind::PortRange});
    }
    // Reached by "0" and "000" alike, while "01883" has become 1883.
    if (value == 0) return unexpected(BrokerSyntaxError{BrokerSyntaxError::Kind::PortRange});
    return static_cast<std::uint16_t>(value);
}

// A name or an IPv4 address. Digits and dots alone are an address, and only one inet_pton reads: the
// resolver would take "0127.0.0.1" or "127.1" for addresses of its own reading, as it takes "0x7f.1" or
// "0x7f000001" for 127.0.0.1 and never looks them up as names.
Result<void, BrokerSyntaxError> check_name(const std::string& host) {
    // This comes first because back() and front() below need at least one character; ":1883"
    // arrives here with an empty host.
    if (host.empty()) return unexpected(BrokerSyntaxError{BrokerSyntaxError::Kind::NoHost});
    // A leading '-' would read as an option to the tools the name is handed on to.
    // 253 characters at most, and the dot that may end a name.
    const std::size_t longest = host.back() == '.' ? 254 : 253;
    if (host.size() > longest || host.front() == '-' || host.front() == '.') {
        return unexpected(BrokerSyntaxError{BrokerSyntaxError::Kind::BadName});
    }
    bool numeric = true;
    // Length of the current label. An empty label is set to 64 so that the one length test refuses
    // it too: "a..b" goes 1, 0, 64, while "a.b." ends on 0 and passes.
    std::size_t label = 0;
    for (const char c : host) {
        if (!is_name_character(c)) return unexpected(BrokerSyntaxError{BrokerSyntaxError::Kind::BadName});
        if (c != '.' && (c < '0' || c > '9')) numeric = false;
        // No name the resolver could look up has an empty label or one past 63; a last dot ends the name.
        label = c == '.' ? (label == 0 ? 64 : 0) : label + 1;
        if (label > 63) return unexpected(BrokerSyntaxError{BrokerSyntaxError::Kind::BadLabel});
    }
    in_addr address{};
    const bool dotted = ::inet_pton(AF_INET, host.c_str(), &address) == 1;
    if (!dotted && (numeric || ::inet_aton(host.c_str(), &address) != 0)) {
        return unexpected(BrokerSyntaxError{BrokerSyntaxError::Kind::BadIpv4});
    }
    return {};
}

// Needs a text that starts with '['. For "[::1]:1883" close is 4, so the host is the three
// characters "::1" and rest is ":1883".
Parsed parse_bracketed(std::string_view text) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return refused(BrokerSyntaxError::Kind::BadIpv6);
    const std::string host(text.substr(1, close - 1));
    in6_addr address{};
    if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return refused(BrokerSyntaxError::Kind::BadIpv6);
    const auto rest = text.substr(close + 1);
    if (rest.empty()) return NamedBroker{host, std::nullopt};
    // "[::1]1883" stops here; "[::1]:" goes on and fails in parse_port as an empty port.
    if (rest.front() != ':') return refused(BrokerSyntaxError::Kind::BadIpv6);
    ZARVO_TRY_ASSIGN(port, parse_port(rest.substr(1)));
    return NamedBroker{host, port};
}

}  // namespace

std::string BrokerSyntaxError::message() const {
    switch (kind) {
        case Kind::Empty: return "no host given";
        case Kind::Unprintable: return "a host holds no spaces, control characters or characters beyond ASCII";
        case Kind::Scheme: return "give HOST[:PORT] without a scheme; --tls and --ws choose the transport";
        case Kind::Path: return "give HOST[:PORT] without a path";
        case Kind::NoHost: return "no host before the port";
        case Kind::BadName:
            return "not a host name (letters, digits, '-', '.' and '_', not starting with '-' or '.', 253 at most)";
        case Kind::BadLabel: return "a part of the name between dots is empty or longer than 63 characters";
        case Kind::BadIpv4: return "not an IPv4 address (four numbers from 0 to 255)";
        case Kind::BareIpv6: return "an IPv6 address goes in brackets, as in [::1]:1883";
        case Kind::BadIpv6: return "not an IPv6 address in brackets, as in [::1]:1883";
        case Kind::EmptyPort: return "the port is empty";
        case Kind::BadPort: return "the port is not a number";
        case Kind::PortRange: return "the port must be from 1 to 65535";
    }
    // Reached only if kind holds none of the listed values. A new Kind needs its own case above,
    // or its message is empty.
    return {};
}

// The host must come without brackets, as NamedBroker keeps it: "::1" and 1883 give "[::1]:1883".
std::string host_and_port(std::string_view host, std::uint16_t port) {
    const bool ipv6 = host.find(':') != std::string_view::npos;
    return (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

// Without a port none is filled in, so the text still leaves the choice to the transport, and
// parse_broker reads it back as an equal value.
std::string NamedBroker::text() const {
    if (port) return host_and_port(host, *port);
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Parsed parse_broker(std::string_view text) {
    if (text.empty()) return refused(BrokerSyntaxError::Kind::Empty);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // This also refuses a NUL byte, so the c_str() calls further on hand over the whole host
        // and not a part of it.
        if (byte <= 0x20 || byte >= 0x7F) return refused(BrokerSyntaxError::Kind::Unprintable);
    }
    // Must precede the test for a slash, which "://" contains, or a scheme would be reported as a
    // path.
    if (text.find("://") != std::string_view::npos) return refused(BrokerSyntaxError::Kind::Scheme);
    if (text.find('/') != std::string_view::npos) return refused(BrokerSyntaxError::Kind::Path);
    if (text.front() == '[') return parse_bracketed(text);
    const auto colon = text.find(':');
    // With two colons the split would be ambiguous: "::1" would become an empty host and the port
    // ":1".
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
        return refused(BrokerSyntaxError::Kind::BareIpv6);
    }
    // Without a colon the count is npos, which takes the whole text.
    const std::string host(text.substr(0, colon));
    ZARVO_TRY(check_name(host));
    if (colon == std::string_view::npos) return NamedBroker{host, std::nullopt};
    ZARVO_TRY_ASSIGN(port, parse_port(text.substr(colon + 1)));
    return NamedBroker{host, port};
}

}  // namespace zarvo

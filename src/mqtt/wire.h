#pragma once
// The pieces both protocol levels build their packets from and read them with: lengths, big-endian
// fields, the fixed header, a reader over a packet body, and what makes a topic no topic name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "mqtt/options.h"
#include "mqtt/packets.h"
#include "mqtt/topic_rules.h"

namespace zarvo::mqtt::wire {

inline constexpr std::size_t MAX_LENGTH_BYTES = 4;

inline std::uint64_t length_bytes(std::uint64_t length) {
    if (length < 128) return 1;
    if (length < 16384) return 2;
    if (length < 2097152) return 3;
    return 4;
}

inline std::uint64_t whole_size(std::uint64_t remaining_length) {
    return 1 + length_bytes(remaining_length) + remaining_length;
}

inline void put_u16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

inline void put_field(std::string& out, std::string_view field) {
    put_u16(out, static_cast<std::uint16_t>(field.size()));
    out += field;
}

inline void put_fixed_header(std::string& out, std::uint8_t first_byte, std::uint64_t remaining_length) {
    out += static_cast<char>(first_byte);
    do {
        auto digit = static_cast<std::uint8_t>(remaining_length % 128);
        remaining_length /= 128;
        if (remaining_length > 0) digit |= 0x80;
        out += static_cast<char>(digit);
    } while (remaining_length > 0);
}

inline std::uint8_t first_byte(PacketType type, std::uint8_t flags = 0) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 4 | flags);
}

// Reads big-endian 16-bit values and length-prefixed fields off the front of a packet body.
class BodyReader {
public:
    explicit BodyReader(std::string_view body) : rest_(body) {}

    bool u16(std::uint16_t& value) {
        if (rest_.size() < 2) return false;
        value = static_cast<std::uint16_t>(static_cast<unsigned char>(rest_[0]) << 8 |
                                           static_cast<unsigned char>(rest_[1]));
        rest_.remove_prefix(2);
        return true;
    }
    bool field(std::string_view& value) {
        std::uint16_t size = 0;
        if (!u16(size) || rest_.size() < size) return false;
        value = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return true;
    }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

// Every packet but PUBLISH has fixed flags in its first byte.
inline std::uint8_t fixed_flags(PacketType type) {
    const bool two = type == PacketType::PubRel || type == PacketType::Subscribe || type == PacketType::Unsubscribe;
    return two ? 2 : 0;
}

// What makes a received topic no topic name: the protocol asks for a non-empty UTF-8 string
// without U+0000, and a server never sends a wildcard in one.
inline std::optional<PacketFault::Kind> topic_name_fault(std::string_view topic) {
    if (topic.empty()) return PacketFault::Kind::EmptyTopic;
    if (!is_valid_utf8(topic)) return PacketFault::Kind::TopicNotUtf8;
    if (topic.find('\0') != std::string_view::npos) return PacketFault::Kind::NulInTopic;
    if (has_wildcard(topic)) return PacketFault::Kind::WildcardInTopic;
    return std::nullopt;
}

inline constexpr std::uint8_t CONNECT_USERNAME = 0x80;
inline constexpr std::uint8_t CONNECT_PASSWORD = 0x40;
inline constexpr std::uint8_t CONNECT_CLEAN = 0x02;  // clean session in 3.1.1, clean start in 5
inline constexpr std::uint8_t CONNECT_WILL = 0x04;
inline constexpr std::uint8_t CONNECT_WILL_RETAIN = 0x20;

// The CONNECT's flags byte, the same at both levels.
inline std::uint8_t connect_flags(const Options& options) {
    std::uint8_t flags = 0;
    if (options.username) flags |= CONNECT_USERNAME;
    if (options.password) flags |= CONNECT_PASSWORD;
    if (options.clean_session) flags |= CONNECT_CLEAN;
    if (options.will) {
        flags |= CONNECT_WILL | static_cast<std::uint8_t>(options.will->qos << 3);
        if (options.will->retain) flags |= CONNECT_WILL_RETAIN;
    }
    return flags;
}

}  // namespace zarvo::mqtt::wire

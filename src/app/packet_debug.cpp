#include "app/packet_debug.h"

#include <string_view>

#include "base/console.h"
#include "base/utf8.h"

namespace zarvo {

namespace {

namespace mqtt = zarvo::mqtt;

// A backslash shown doubled as well: a topic holding `\x0a` must not read as one holding a line feed.
std::string shown(std::string_view text) { return printable_text(text, Backslash::Escaped); }

std::string topic_text(std::string_view name, std::string_view topic) {
    std::string text(" ");
    text.append(name).append("=").append(shown(topic));
    text.append(" (").append(std::to_string(topic.size())).append(" B)");
    return text;
}

}  // namespace

std::string packet_debug_line(const mqtt::PacketTrace& trace) {
    using mqtt::PacketType;
    const bool sent = trace.direction == mqtt::PacketTrace::Direction::Sent;
    std::string line("debug: ");
    line.append(sent ? "sent " : "received ").append(mqtt::packet_type_name(trace.type));
    line.append(" len=").append(std::to_string(trace.remaining_length));
    const std::string id = " id=" + std::to_string(trace.packet_id);
    switch (trace.type) {
        case PacketType::Connect:
            line += " client_id=" + shown(trace.client_id);
            if (trace.username) line += " user=" + shown(*trace.username);
            // Only that there is one: the token itself never reaches this line.
            if (trace.has_password) line += " password=[redacted]";
            line += " keepalive=" + std::to_string(trace.keep_alive_s) + " clean=" + (trace.clean_session ? "1" : "0");
            break;
        case PacketType::ConnAck: line += " rc=" + std::to_string(trace.return_code); break;
        case PacketType::Publish:
            if (trace.qos > 0) line += id;
            line += " qos=" + std::to_string(trace.qos) + " dup=" + ((trace.flags & 0x08) != 0 ? "1" : "0") +
                    " retain=" + ((trace.flags & 0x01) != 0 ? "1" : "0") + topic_text("topic", trace.topic) +
                    " payload " + std::to_string(trace.payload_size) + " B";
            break;
        case PacketType::Subscribe:
            line += id + topic_text("filter", trace.topic) + " qos=" + std::to_string(trace.qos);
            break;
        case PacketType::SubAck: line += id + " rc=" + std::to_string(trace.return_code); break;
        case PacketType::PubAck:
        case PacketType::PubRec:
        case PacketType::PubRel:
        case PacketType::PubComp:
        case PacketType::Unsubscribe:
        case PacketType::UnsubAck: line += id; break;
        default: break;
    }
    return line + "\n";
}

mqtt::PacketObserver packet_debug_observer(DebugWriter write) {
    // A closed standard error must not stop the exchange.
    if (!write) write = [](std::string_view line) { (void)write_stderr(line); };
    return [write = std::move(write)](const mqtt::PacketTrace& trace) { write(packet_debug_line(trace)); };
}

}  // namespace zarvo

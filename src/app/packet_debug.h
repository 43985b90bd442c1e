#pragma once
// The --debug lines of pub and sub: one per MQTT packet sent or received, for standard error.

#include <functional>
#include <string>
#include <string_view>

#include "mqtt/options.h"
#include "mqtt/packets.h"

namespace zarvo {

// "debug: sent PUBLISH len=22 id=3 qos=1 dup=0 retain=0 topic=sandbox/alice/t (15 B) payload 3 B\n". The
// password of a CONNECT is only ever "[redacted]"; topics and names are shown with control bytes
// escaped as `\xNN` and a backslash as `\\`. Under MQTT 5 the line also gives the reason code with its
// name ("rc=0x87 (Not authorized)") of what the broker answers, the properties of a PUBLISH and those a
// CONNACK sets, and the broker's reason string, escaped the same way.
std::string packet_debug_line(const zarvo::mqtt::PacketTrace& trace,
                              zarvo::mqtt::ProtocolVersion version = zarvo::mqtt::ProtocolVersion::V3_1_1);

// Where the lines go: standard error unless told.
using DebugWriter = std::function<void(std::string_view line)>;

// An observer that writes each line as the packet goes by.
zarvo::mqtt::PacketObserver packet_debug_observer(
    DebugWriter write = {}, zarvo::mqtt::ProtocolVersion version = zarvo::mqtt::ProtocolVersion::V3_1_1);

}  // namespace zarvo

#pragma once
// The --debug lines of pub and sub: one per MQTT packet sent or received, for standard error.

#include <string>

#include "mqtt/packet.h"

// "debug: sent PUBLISH len=22 id=3 qos=1 dup=0 retain=0 topic=sandbox/alice/t (15 B) payload 3 B\n". The
// password of a CONNECT is only ever "[redacted]"; topics and names are shown with control bytes escaped.
std::string packet_debug_line(const zarvo::mqtt::PacketTrace& trace);

// An observer that writes each line to standard error as the packet goes by.
zarvo::mqtt::PacketObserver packet_debug_observer();

#pragma once
// The --debug lines of pub and sub before and between the packets: the lookup, each address tried, the TLS
// handshake and the broker's certificate, the WebSocket upgrade, the CONNACK's session flag and each
// reconnection's cause and wait.

#include <string>

#include "app/packet_debug.h"
#include "mqtt/connection_steps.h"
#include "mqtt/options.h"
#include "sandbox/reconnect.h"

namespace zarvo {

// One or more whole lines, each starting "debug: ". What the broker sent (the certificate's fields, the
// upgrade's status text and subprotocol) is shown with control bytes escaped as `\xNN`; nothing of a
// step can hold the token.
std::string connection_step_lines(const zarvo::mqtt::ConnectionStep& step);

// "debug: reconnect wait=1234ms was_connected=0: <why the last connection ended>\n".
std::string reconnect_debug_line(const ReconnectChoice& choice);

// Observers that write each line as the step is taken: standard error unless told.
zarvo::mqtt::StepObserver connection_debug_observer(DebugWriter write = {});
ReconnectTrace reconnect_debug_trace(DebugWriter write = {});

}  // namespace zarvo

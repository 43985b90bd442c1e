#pragma once
// Standard base64 with padding (RFC 4648, section 4): a subscriber's payloads, a WebSocket's key and accept.

#include <string>
#include <string_view>

namespace zarvo {

// Appends the encoding of `bytes` to `out`.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace zarvo

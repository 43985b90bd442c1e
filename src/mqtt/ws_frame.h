#pragma once
// WebSocket framing (RFC 6455, section 5) as a client sees it: the server's frames read into a stream of
// MQTT bytes with its control frames set apart, and the client's frames written masked. No I/O here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mqtt/error.h"

namespace zarvo::mqtt::ws {

enum Opcode : std::uint8_t { CONTINUATION = 0x0, TEXT = 0x1, BINARY = 0x2, CLOSE = 0x8, PING = 0x9, PONG = 0xA };

// A control frame's payload is at most this long.
inline constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;
// The longest frame header: two bytes, an eight-byte length and a four-byte mask.
inline constexpr std::size_t MAX_HEADER_SIZE = 14;

using MaskKey = std::array<std::uint8_t, 4>;

// A close, ping or pong frame; the payload points into the input given to read().
struct ControlFrame {
    std::uint8_t opcode;
    std::string_view payload;
};

// What one read() did with its input.
struct ReadOutcome {
    std::size_t consumed = 0;  // bytes of the input used up
    std::size_t produced = 0;  // payload bytes written out
    std::optional<ControlFrame> control;
};

// Reads the server's frames. A data frame's payload streams out as it arrives, whatever its length: frames
// are not MQTT's unit, so the packet limit is the session's to apply. A control frame is given whole once all
// of it is there.
class FrameReader {
public:
    // Takes frames from the front of `input` and writes their payload to `out`, up to `capacity`; stops
    // after a control frame, when `out` is full or when the input ends inside a header or control frame.
    // `input` may lie in the same buffer as `out`, at or past it: the payload is moved down over the headers.
    Result<ReadOutcome, WebSocketFailed> read(std::string_view input, char* out, std::size_t capacity);
    // Whether read() would do something with `input`: payload bytes to give, a whole header or a fault.
    bool can_progress(std::string_view input) const;

private:
    std::uint64_t remaining_ = 0;  // payload bytes of the current data frame still to come
    bool in_message_ = false;      // a data message began and its final frame has not come
};

// A close frame's body: empty (code 0), or a code a peer may send and a UTF-8 reason.
struct CloseBody {
    std::uint16_t code = 0;
    std::string_view reason;
};
Result<CloseBody, WebSocketFailed> read_close(std::string_view payload);

// The close code that names a fault of the server's (RFC 6455, 7.4.1).
std::uint16_t close_code_for(const WebSocketFailed& fault);

// Appends one final, masked frame carrying `payload`.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload, const MaskKey& mask);
// The number of header bytes append_frame writes for a payload of `size` bytes.
std::size_t header_size(std::size_t size);

}  // namespace zarvo::mqtt::ws

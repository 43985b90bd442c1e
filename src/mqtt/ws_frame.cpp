#include "ws_frame.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace zarvo::mqtt::ws {
namespace {

struct Header {
    bool fin;
    std::uint8_t opcode;
    std::uint64_t length;
    std::size_t size;  // of the header itself
};

WebSocketFailed fault(Fault kind) { return WebSocketFailed{std::move(kind)}; }

// The opcode's top bit decides, so the undefined values 0xB to 0xF count as control too and
// check_header refuses them.
bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// The header at the front of `input` as it stands; nothing while it is incomplete. Faults that the first
// two bytes show come before the length is read.
Result<std::optional<Header>, WebSocketFailed> parse_header(std::string_view input) {
    if (input.size() < 2) return std::optional<Header>{};
    const auto first = static_cast<std::uint8_t>(input[0]);
    const auto second = static_cast<std::uint8_t>(input[1]);
    if ((first & 0x70) != 0) return unexpected(fault(ReservedBits{}));
    if ((second & 0x80) != 0) return unexpected(fault(MaskedFrame{}));
    Header header{(first & 0x80) != 0, static_cast<std::uint8_t>(first & 0x0F), second & 0x7Fu, 2};
    std::size_t extra = header.length == 126 ? 2 : header.length == 127 ? 8 : 0;
    if (input.size() < 2 + extra) return std::optional<Header>{};
    if (extra > 0) {
        header.length = 0;
        for (std::size_t i = 0; i < extra; ++i)
            header.length = (header.length << 8) | static_cast<std::uint8_t>(input[2 + i]);
        header.size += extra;
    }
    return std::optional<Header>{header};
}

// The largest length a header may give: the 64-bit form keeps its top bit 0.
constexpr std::uint64_t MAX_FRAME_LENGTH = 0x7FFF'FFFF'FFFF'FFFF;

// What the frame may not be, from its header alone.
Result<void, WebSocketFailed> check_header(const Header& header, bool in_message) {
    if (header.length > MAX_FRAME_LENGTH) {
        return unexpected(fault(LengthOutOfRange{header.length, MAX_FRAME_LENGTH}));
    }
    if (is_control(header.opcode)) {
        if (header.opcode != CLOSE && header.opcode != PING && header.opcode != PONG) {
            return unexpected(fault(UnknownOpcode{header.opcode}));
        }
        if (header.length > MAX_CONTROL_PAYLOAD) return unexpected(fault(ControlTooLong{header.length}));
        if (!header.fin) return unexpected(fault(ControlFragmented{}));
        return {};
    }
    if (header.opcode == TEXT) return unexpected(fault(TextFrame{}));
    if (header.opcode != BINARY && header.opcode != CONTINUATION) {
        return unexpected(fault(UnknownOpcode{header.opcode}));
    }
    if (header.opcode == CONTINUATION && !in_message) return unexpected(fault(UnexpectedContinuation{}));
    if (header.opcode == BINARY && in_message) return unexpected(fault(MessageUnfinished{}));
    return {};
}

}  // namespace

Result<ReadOutcome, WebSocketFailed> FrameReader::read(std::string_view input, char* out, std::size_t capacity) {
    ReadOutcome done;
    for (;;) {
        if (remaining_ > 0) {
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(remaining_, std::min(input.size() - done.consumed, capacity - done.produced)));
            // The input may lie in the output's own buffer, past it: the bytes move down.
            std::memmove(out + done.produced, input.data() + done.consumed, take);
            done.consumed += take;
            done.produced += take;
            remaining_ -= take;
            if (remaining_ > 0) return done;
        }
        auto header = parse_header(input.substr(done.consumed));
        if (header && *header) {
            if (auto checked = check_header(**header, in_message_); !checked) {
                header = unexpected(checked.error());
            }
        }
        // What came before a fault is given first; the next read meets the fault at the front of its input.
        if (!header) {
            if (done.consumed > 0) return done;
            return unexpected(header.error());
        }
        if (!*header) return done;
        const Header& frame = **header;
        if (is_control(frame.opcode)) {
            const std::size_t whole = frame.size + static_cast<std::size_t>(frame.length);
            if (input.size() - done.consumed < whole) return done;
            done.control = ControlFrame{frame.opcode, input.substr(done.consumed + frame.size, frame.length)};
            done.consumed += whole;
            return done;
        }
        // A data frame is taken only when its payload has somewhere to go: an empty one always.
        if (done.produced == capacity && frame.length > 0) return done;
        done.consumed += frame.size;
        in_message_ = !frame.fin;
        remaining_ = frame.length;
    }
}

bool FrameReader::can_progress(std::string_view input) const {
    if (input.empty()) return false;
    if (remaining_ > 0) return true;
    const auto header = parse_header(input);
    // A fault counts as progress, since read() has it to report.
    if (!header) return true;
    if (!*header) return false;
    if (!is_control((*header)->opcode)) return true;
    return input.size() >= (*header)->size + std::min<std::uint64_t>((*header)->length, MAX_CONTROL_PAYLOAD + 1);
}

Result<CloseBody, WebSocketFailed> read_close(std::string_view payload) {
    if (payload.empty()) return CloseBody{};
    if (payload.size() == 1) return unexpected(fault(CloseTooShort{}));
    const auto code =
        static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 | static_cast<std::uint8_t>(payload[1]));
    // Codes a peer may send: the defined ones (1004 is reserved; 1005, 1006 and 1015 only ever stand for a
    // missing code locally), the registered 1012 to 1014, and those of libraries and applications.
    const bool defined = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
    if (!defined && !(code >= 3000 && code <= 4999)) return unexpected(fault(CloseCodeInvalid{code}));
    const std::string_view reason = payload.substr(2);
    if (!is_valid_utf8(reason)) return unexpected(fault(CloseReasonNotUtf8{code}));
    return CloseBody{code, reason};
}

std::uint16_t close_code_for(const WebSocketFailed& failed) {
    if (std::holds_alternative<TextFrame>(failed.fault)) return 1003;           // data of a kind not taken
    if (std::holds_alternative<CloseReasonNotUtf8>(failed.fault)) return 1007;  // payload not of its type
    return 1002;                                                                // protocol error
}

// The last 4 is the mask: 125 bytes need 6, 126 need 8 and 65536 need 14. The thresholds must
// match those in append_frame, which sizes its buffer by this.
std::size_t header_size(std::size_t size) { return (size < 126 ? 2 : size <= 0xFFFF ? 4 : 10) + 4; }

void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload, const MaskKey& mask) {
    const std::size_t start = out.size();
    // This may move the buffer, so the payload must not point into `out`.
    out.resize(start + header_size(payload.size()) + payload.size());
    auto* at = reinterpret_cast<std::uint8_t*>(out.data() + start);
    *at++ = static_cast<std::uint8_t>(0x80 | opcode);
    const std::uint64_t size = payload.size();
    if (size < 126) {
        *at++ = static_cast<std::uint8_t>(0x80 | size);
    } else if (size <= 0xFFFF) {
        *at++ = 0x80 | 126;
        for (int shift = 8; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(size >> shift);
    } else {
        *at++ = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(size >> shift);
    }
    at = std::copy(mask.begin(), mask.end(), at);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The mask repeats every four bytes from the payload's start: byte 5 uses mask[1].
        at[i] = static_cast<std::uint8_t>(payload[i]) ^ mask[i & 3];
    }
}

}  // namespace zarvo::mqtt::ws

#pragma once
// How `sub` prints each received message: one line per message in one of three formats, the user's
// layout, or the payload's bytes alone.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "app/command.h"
#include "app/output_layout.h"
#include "base/base64.h"
#include "mqtt/client.h"

namespace zarvo {

using Message = zarvo::mqtt::Message;

// Appends the message's whole line, "\n" included, so that a caller may gather several lines for one
// write: the payload as text, invalid UTF-8 replaced by U+FFFD (PayloadLines); "<topic> <payload>", both as
// text, the topic's control characters (C0, DEL, C1) shown as `\xNN` (TopicLines); or
// {"topic":"...","payload":"...","qos":1,"retain":false}, with "payload_base64" in place of "payload" when
// the payload is not valid UTF-8, then the MQTT 5 properties the message carries, each only when present:
// "payload_format", "message_expiry", "content_type", "response_topic", "correlation_data" (or
// "correlation_data_base64" as for the payload), "user_properties" as [key, value] pairs in order and
// "subscription_ids" (JsonLines). Nothing is allocated while `out` has the capacity, except for
// text that is not valid UTF-8 in the first two (and a topic that is not, in any of them), which is rare.
//
// JSON strings escape '"', '\\', every byte below 0x20 (\b \f \n \r \t, the rest as \u00xx in lower-case
// hex), DEL as \u007f, the C1 controls U+0080 to U+009F as \u0080 to \u009f and LINE and PARAGRAPH
// SEPARATOR as \u2028 and \u2029: no line holds a raw control character a terminal could act on, nor a
// character a reader takes for a line's end. Other bytes, multi-byte UTF-8 included, are copied as they are.
void append_message_line(std::string& out, const zarvo::mqtt::Message& message, PayloadLines);
void append_message_line(std::string& out, const zarvo::mqtt::Message& message, TopicLines);
void append_message_line(std::string& out, const zarvo::mqtt::Message& message, JsonLines);

// When a message arrived, as the system's real-time clock tells it.
struct ArrivalTime {
    std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
    std::uint32_t nanoseconds = 0;
};
ArrivalTime arrival_now();

// How far one rendering may grow the batch it appends to: whenever the batch holds `bound` bytes or more
// between two parts of a layout, `flush` writes it out and empties it, or returns false when it could not,
// which ends the rendering. A layout that repeats a conversion thousands of times then costs bounded
// memory, and the bytes written are the same. No bound by default.
struct BatchBound {
    std::size_t bound = std::numeric_limits<std::size_t>::max();
    std::function<bool()> flush;
};

// Appends the message as `layout` lays it out, with nothing added: the layout says where lines end.
// `arrival` is read only by the time conversions. Allocates nothing while `out` has the capacity, except
// for text that is not valid UTF-8, as append_message_line. False once a flush of `batch` failed.
bool append_layout(std::string& out, const Message& message, const OutputLayout& layout, ArrivalTime arrival,
                   const BatchBound& batch = {});

// Appends what `output` prints for the message; the clock is read only for a layout that shows the time.
// False once a flush of `batch` failed.
[[nodiscard]] bool append_output(std::string& out, const Message& message, const SubOutput& output,
                                 const BatchBound& batch);

}  // namespace zarvo

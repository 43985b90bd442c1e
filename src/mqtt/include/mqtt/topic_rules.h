#pragma once
// MQTT topic rules, the one place they are written: the client checks what it sends and receives with
// them, and the sandbox namespace checks a user's topics before anything is sent.

#include <optional>
#include <string_view>

namespace zarvo::mqtt {

// '+' or '#' anywhere: such a text can only be a subscription filter, never a publish topic.
bool has_wildcard(std::string_view topic);

// A subscription filter by the wildcard rules: '#' alone in its level and the last level, '+' alone in its level.
bool is_valid_filter(std::string_view filter);

// Not empty, valid UTF-8 and without U+0000, as every topic name and filter must be. Any length: one
// beyond the 16-bit field limit is refused as an oversized packet when it is sent.
bool is_topic_text(std::string_view topic);

// The first code point of UTF-8 `text` that an MQTT string should not hold and a broker may refuse it
// for: a control character (U+0000 to U+001F, U+007F to U+009F) or a non-character (U+FDD0 to U+FDEF,
// and the last two of every plane). Nothing for other text; meant for valid UTF-8.
std::optional<char32_t> discouraged_code_point(std::string_view text);

}  // namespace zarvo::mqtt

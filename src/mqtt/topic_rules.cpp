#include "mqtt/topic_rules.h"

#include <algorithm>

#include "base/utf8.h"

namespace zarvo::mqtt {

// A plain scan: find_first_of asks memchr about the set once for every byte, and every received topic
// passes here.
bool has_wildcard(std::string_view topic) {
    return std::any_of(topic.begin(), topic.end(), [](char c) { return c == '+' || c == '#'; });
}

bool is_valid_filter(std::string_view filter) {
    if (filter.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(filter.find('/', start), filter.size());
        const std::string_view level = filter.substr(start, end - start);
        if (has_wildcard(level) && level != "+" && level != "#") return false;
        if (level == "#" && end != filter.size()) return false;
        if (end == filter.size()) return true;
        start = end + 1;
    }
}

bool is_topic_text(std::string_view topic) {
    return !topic.empty() && topic.find('\0') == std::string_view::npos && is_valid_utf8(topic);
}

}  // namespace zarvo::mqtt

#pragma once
// What can go wrong with a sandbox user name or topic, and the note about a raw topic outside the namespace.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarvo {

struct TopicError {
    enum class Kind {
        EmptyUsername,
        InvalidUsername,
        EmptyTopic,
        LeadingSlash,
        ReservedPrefix,
        NulByte,
        PublishWildcard,
        SubscribeWildcard,
        // '.' or '..', refused only where the name becomes a directory: the profile store's.
        DotUsername,
    };
    Kind kind;
    std::string text;  // the offending user name or topic exactly as given, where the kind names one

    std::string message() const;
};

// A raw topic accepted although it lies outside the user's namespace.
struct TopicWarning {
    std::string topic_namespace;
    std::string topic;

    std::string message() const;
};

// The sandbox namespace: every user owns sandbox/<user>, and relative topics are placed inside it.

// The first level of every user's namespace; relative topics may not claim it themselves.
inline constexpr std::string_view SANDBOX_TOPIC_ROOT = "sandbox";

struct MappedTopic {
    std::string topic;  // as sent to the broker
    std::vector<TopicWarning> warnings;
};

// Whether `text` is `head` itself or lies below it as a further level.
bool is_at_or_below(std::string_view text, std::string_view head);

// "sandbox/<user>", without validating the user name.
std::string sandbox_namespace(std::string_view username);

[[nodiscard]] Result<void, TopicError> validate_username(std::string_view username);
// `subscribe` selects the filter rules for wildcards; a publish topic may hold none.
[[nodiscard]] Result<MappedTopic, TopicError> map_relative_topic(std::string_view username, std::string_view topic,
                                                                 bool subscribe);
// The topic unchanged, with a warning when it lies outside the user's namespace.
[[nodiscard]] Result<MappedTopic, TopicError> raw_topic(std::string_view username, std::string_view topic);

}  // namespace zarvo

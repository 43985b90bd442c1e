#pragma once
// What can go wrong with a sandbox user name or topic, and the note about a raw topic outside the namespace.

#include <string>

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

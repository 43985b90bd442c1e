/*
 * Turns a user name and a topic into the topic sent to the broker, or into a TopicError that
 * renders its own text. map_relative_topic() and raw_topic() both check the user name first and
 * the topic second, so with several faults the earliest check decides the error reported. The
 * relative route then prefixes the namespace; the raw route keeps the topic and at most attaches a
 * warning. Nothing is stored between calls.
 */
#include "sandbox/topic_mapping.h"

#include "mqtt/topic_rules.h"

namespace zarvo {

using zarvo::mqtt::has_wildcard;
using zarvo::mqtt::is_valid_filter;

std::string TopicError::message() const {
    switch (kind) {
        case Kind::EmptyUsername: return "sandbox username must not be empty";
        case Kind::InvalidUsername: return "sandbox username contains invalid topic characters: " + text;
        case Kind::EmptyTopic: return "topic path must not be empty";
        case Kind::LeadingSlash:
            return "topic path must be relative for sandbox mode; leading slash found in '" + text + "'";
        case Kind::ReservedPrefix: return "topic path must be relative for sandbox mode; use --raw for '" + text + "'";
        case Kind::NulByte: return "topic must not contain NUL bytes";
        case Kind::PublishWildcard: return "publish topic must not contain MQTT wildcards: " + text;
        case Kind::SubscribeWildcard: return "subscribe topic contains invalid MQTT wildcard placement: " + text;
        case Kind::DotUsername: return "sandbox username must not be '.' or '..'";
    }
    // Reached only by a kind outside the enumerators, as each of them returns above.
    return {};
}

std::string TopicWarning::message() const {
    return "raw topic '" + topic + "' is outside allowed namespace '" + topic_namespace + "'";
}

namespace {

bool contains_any(std::string_view text, std::string_view bytes) { return text.find_first_of(bytes) != text.npos; }

bool contains_nul(std::string_view text) { return text.find('\0') != text.npos; }

Result<void, TopicError> check_topic_text(std::string_view topic) {
    if (topic.empty()) return unexpected(TopicError{TopicError::Kind::EmptyTopic, {}});
    if (contains_nul(topic)) return unexpected(TopicError{TopicError::Kind::NulByte, {}});
    return {};
}

Result<void, TopicError> check_relative_topic(std::string_view topic, bool subscribe) {
    // Must come first: it rules out an empty topic, on which front() below would be undefined.
    ZARVO_TRY(check_topic_text(topic));
    const std::string given(topic);
    using Kind = TopicError::Kind;
    if (topic.front() == '/') return unexpected(TopicError{Kind::LeadingSlash, given});
    // Compares whole levels: "sandbox" and "sandbox/a" are refused, "sandboxes/a" passes.
    if (is_at_or_below(topic, SANDBOX_TOPIC_ROOT)) return unexpected(TopicError{Kind::ReservedPrefix, given});
    if (!subscribe && has_wildcard(topic)) return unexpected(TopicError{Kind::PublishWildcard, given});
    if (subscribe && !is_valid_filter(topic)) return unexpected(TopicError{Kind::SubscribeWildcard, given});
    return {};
}

}  // namespace

bool is_at_or_below(std::string_view text, std::string_view head) {
    // The size test guards the index. With head "sandbox/al", "sandbox/al/x" matches but
    // "sandbox/alice" does not, since 'i' follows the head instead of '/'.
    return text.starts_with(head) && (text.size() == head.size() || text[head.size()] == '/');
}

std::string sandbox_namespace(std::string_view username) {
    return std::string(SANDBOX_TOPIC_ROOT) + "/" + std::string(username);
}

Result<void, TopicError> validate_username(std::string_view username) {
    if (username.empty()) return unexpected(TopicError{TopicError::Kind::EmptyUsername, {}});
    // A '/' would add levels to the namespace, and '+' or '#' would act as a wildcard once the
    // name is part of a filter.
    if (contains_any(username, "/+#")) {
        return unexpected(TopicError{TopicError::Kind::InvalidUsername, std::string(username)});
    }
    if (contains_nul(username)) return unexpected(TopicError{TopicError::Kind::NulByte, {}});
    return {};
}

Result<MappedTopic, TopicError> map_relative_topic(std::string_view username, std::string_view topic, bool subscribe) {
    ZARVO_TRY(validate_username(username));
    ZARVO_TRY(check_relative_topic(topic, subscribe));
    // User "ann" with topic "a/b" gives "sandbox/ann/a/b", without warnings.
    return MappedTopic{sandbox_namespace(username) + "/" + std::string(topic), {}};
}

Result<MappedTopic, TopicError> raw_topic(std::string_view username, std::string_view topic) {
    ZARVO_TRY(validate_username(username));
    ZARVO_TRY(check_topic_text(topic));
    MappedTopic mapped{std::string(topic), {}};
    std::string user_namespace = sandbox_namespace(username);
    // The comparison is on text, not on what a filter matches: for user "ann", "sandbox/+/x" gets
    // a warning.
    if (!is_at_or_below(topic, user_namespace)) {
        mapped.warnings.push_back(TopicWarning{std::move(user_namespace), std::string(topic)});
    }
    return mapped;
}

}  // namespace zarvo

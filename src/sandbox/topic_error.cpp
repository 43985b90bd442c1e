/*
 * Turns a topic or user name error, and the raw topic warning, into English text built from the
 * kind and the strings stored in the object.
 */
#include "sandbox/topic_error.h"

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
    }
    // Reached only when kind holds a value outside the enumerators; the switch has no default, so
    // a compiler that checks enum switches can point out a new kind without a text.
    return {};
}

std::string TopicWarning::message() const {
    return "raw topic '" + topic + "' is outside allowed namespace '" + topic_namespace + "'";
}

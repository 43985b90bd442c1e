#include "commands.h"
#include "sandbox/topic_mapping.h"
#include "topic_resolution.h"

namespace {

Result<MappedTopic, TopicError> map_topic(const std::string& username, const std::string& topic, bool raw,
                                          bool subscribe) {
    return raw ? raw_topic(username, topic) : map_relative_topic(username, topic, subscribe);
}

CommandOutput invalid_topic(const TopicError& error) {
    return CommandOutput::failure("Error: Invalid topic\n\n" + error.message() + "\n");
}

}  // namespace

Result<std::string, CommandOutput> resolve_mqtt_topic(const std::string& username, const std::string& topic, bool raw,
                                                      bool subscribe) {
    auto mapped = map_topic(username, topic, raw, subscribe);
    if (!mapped) return unexpected(invalid_topic(mapped.error()));
    return std::move(mapped->topic);
}

CommandOutput run_sandbox_profile_init(const std::string&, const std::optional<std::string>&,
                                       std::optional<std::string>, bool) {
    return CommandOutput::failure("Error: sandbox profile init is not built yet\n");
}

CommandOutput run_sandbox_profile_check(const std::string&, const std::optional<std::string>&) {
    return CommandOutput::failure("Error: sandbox profile check is not built yet\n");
}

CommandOutput run_sandbox_topic_map(const std::string& username, const std::string& topic, bool raw, bool subscribe) {
    const auto mapped = map_topic(username, topic, raw, subscribe);
    if (!mapped) return invalid_topic(mapped.error());
    std::string out = "topic.mapped=" + mapped->topic + "\n";
    out += std::string("topic.mode=") + (subscribe ? "subscribe" : "publish") + "\n";
    out += std::string("topic.raw=") + (raw ? "true" : "false") + "\n";
    for (const auto& warning : mapped->warnings) out += "topic.warning=" + warning.message() + "\n";
    return CommandOutput::success(std::move(out));
}

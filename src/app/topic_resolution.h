#pragma once
// The topic pub and sub actually send: relative topics mapped into the user's namespace, raw ones as given.

#include <string>

#include "app/command_output.h"
#include "base/result.h"

// On failure, the finished output the command returns as its own; warnings about raw topics are dropped.
[[nodiscard]] Result<std::string, CommandOutput> resolve_mqtt_topic(const std::string& username,
                                                                    const std::string& topic, bool raw, bool subscribe);

#pragma once
// The MQTT 5 options of pub and sub beside the connection's: the properties a publish carries and the
// options of a subscription. Each is refused without --mqtt-version 5 (check_mqtt5).

#include <array>
#include <span>
#include <string_view>

#include "app/cli.h"
#include "app/command_table.h"
#include "base/result.h"

namespace zarvo {

// KEY=VALUE, split at the first '='; the key not empty. Repeatable: each adds one, in order.
Result<void, CliError> apply_user_property(Pub& pub, std::string_view value);
// Seconds, 1 to the 32-bit field's largest: some brokers read a lifetime of 0 as "none", others as
// "gone at once"; leaving the option out means "none".
Result<void, CliError> apply_message_expiry(Pub& pub, std::string_view value);
Result<void, CliError> apply_content_type(Pub& pub, std::string_view value);
// Kept as typed; run_pub places it in the namespace as it does the topic.
Result<void, CliError> apply_response_topic(Pub& pub, std::string_view value);
// Binary data, byte for byte.
Result<void, CliError> apply_correlation_data(Pub& pub, std::string_view value);
// utf8 alone: the payload is then checked to be UTF-8 before it is sent.
Result<void, CliError> apply_payload_format(Pub& pub, std::string_view value);
// 0, 1 or 2.
Result<void, CliError> apply_retain_handling(Sub& sub, std::string_view value);

inline constexpr std::array<std::string_view, 6> PUB_MQTT5_OPTIONS{"--user-property",    "--message-expiry",
                                                                   "--content-type",     "--response-topic",
                                                                   "--correlation-data", "--payload-format"};
inline constexpr std::array<std::string_view, 3> SUB_MQTT5_OPTIONS{"--no-local", "--retain-as-published",
                                                                   "--retain-handling"};

// The rules between pub's MQTT 5 options and the others: each of them, and the connection's, needs
// --mqtt-version 5, or a profile that stores it (check_mqtt5); the response topic is an MQTT string.
Result<void, CliError> check_pub_mqtt5(Pub& pub, std::span<const GivenOption> given);
// As check_pub_mqtt5; --retain-handling 2 sends no retained message, which --retained-only waits for.
Result<void, CliError> check_sub_mqtt5(Sub& sub, std::span<const GivenOption> given);

}  // namespace zarvo

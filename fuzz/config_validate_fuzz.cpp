// Arbitrary configuration text: a refusal names one known reason (or carries the reader's own
// multi-line text), and an accepted configuration never holds an out-of-range value.
#include <algorithm>

#include "config/validate.h"
#include "fuzz_support.h"

using namespace zarvo;

namespace {

bool is_key_reason(const std::string& reason) {
    for (const std::string_view known :
         {"missing required section", "missing required key", "must be a string", "must not be empty",
          "must be an integer", "must be between 1 and 65535", "must be a positive integer", "must be a boolean"}) {
        if (reason == known) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto result = validate_str(text);
    if (!result) {
        const ConfigError& error = result.error();
        FUZZ_EXPECT(!error.file);
        if (error.key) {
            FUZZ_EXPECT(is_key_reason(error.reason));
            FUZZ_EXPECT(!error.line);
        } else {
            // A syntax error: the reader's text, every line ended, placed on a line of the input.
            FUZZ_EXPECT(!error.reason.empty() && error.reason.back() == '\n');
            if (error.line) {
                FUZZ_EXPECT(*error.line >= 1);
                FUZZ_EXPECT(*error.line <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
            }
        }
        FUZZ_EXPECT(!error.message().empty());
        return 0;
    }
    const BrokerConfig& config = *result;
    for (const auto port : {config.mqtt_port, config.mqtts_port, config.ws_port, config.wss_port}) FUZZ_EXPECT(port >= 1);
    for (const auto limit : {config.max_connections, config.max_connections_per_ip, config.max_message_size,
                             config.max_messages_per_second}) {
        FUZZ_EXPECT(limit >= 1);
    }
    for (const auto* value : {&config.host, &config.data_dir, &config.log_dir, &config.cert_dir, &config.log_level}) {
        FUZZ_EXPECT(!value->empty());
    }
    return 0;
}

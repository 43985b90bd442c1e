// Arbitrary argument lists, as raw bytes: every rejection is one of the five usage-error sentences and is
// UTF-8; an accepted pub takes its payload from one of the arguments, byte for byte, or from standard
// input, which it never loops over; its QoS is at most 2, it never publishes faster than ten messages a
// second, and its user and topic are UTF-8.

#include <algorithm>

#include "app/cli.h"
#include "fuzz_support.h"
#include "base/utf8.h"

using namespace zarvo;

namespace {

bool is_usage_sentence(const std::string& message) {
    for (const std::string_view form : {"unknown command: ", "unexpected argument for ", "missing subcommand for ",
                                        "missing value for ", "unknown option for "}) {
        if (starts_with(message, form)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto args = split_at_nul(as_text(data, size));
    if (size == 0) args.clear();
    const auto result = parse(args);
    if (!result) {
        const std::string message = result.error().message();
        FUZZ_EXPECT(is_usage_sentence(message));
        FUZZ_EXPECT(is_valid_utf8(message));
        return 0;
    }
    if (const auto* pub = std::get_if<Pub>(&*result)) {
        if (const auto* loop = std::get_if<PubLoop>(&pub->mode)) FUZZ_EXPECT(loop->interval_ms >= 100);
        // The source is one by its type; a message or file given is one of the arguments, byte for byte.
        if (const auto* message = std::get_if<MessageText>(&pub->payload)) {
            FUZZ_EXPECT(std::find(args.begin(), args.end(), message->text) != args.end());
        }
        if (const auto* file = std::get_if<PayloadFile>(&pub->payload)) {
            FUZZ_EXPECT(std::find(args.begin(), args.end(), file->path) != args.end());
        }
        // Standard input is read once: it is never looped.
        FUZZ_EXPECT(!std::holds_alternative<PubLoop>(pub->mode) || std::holds_alternative<MessageText>(pub->payload) ||
                    std::holds_alternative<PayloadFile>(pub->payload));
        // A stream is of standard input's lines, and they are only ever streamed.
        FUZZ_EXPECT(std::holds_alternative<PubStream>(pub->mode) == std::holds_alternative<StdinByLine>(pub->payload));
        FUZZ_EXPECT(pub->delivery.qos <= 2);
        FUZZ_EXPECT(is_valid_utf8(pub->connection.username) && is_valid_utf8(pub->topic));
    }
    if (args.empty()) FUZZ_EXPECT(std::holds_alternative<Help>(*result));
    return 0;
}

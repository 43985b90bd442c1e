// Arbitrary bytes from a WebSocket server, cut at arbitrary points: the reader never reads past what it was
// given nor writes past the room it was given, gives control payloads of at most 125 bytes from inside the
// input, streams the same payload however the input is cut, and its faults render as printable text.
#include "fuzz_support.h"
#include "mqtt/ws_frame.h"
#include "sandbox/mqtt_text.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;

struct Outcome {
    std::string payload;
    std::string controls;
    std::string text;  // the fault's, if any
};

// Feeds `input` in pieces whose sizes come from `cuts`, with an output room that varies too.
Outcome run(std::string_view input, std::string_view cuts) {
    ws::FrameReader reader;
    Outcome outcome;
    std::string pending;
    std::size_t fed = 0, turn = 0;
    char out[300];
    while (fed < input.size() || !pending.empty()) {
        const auto cut = cuts.empty() ? 255 : static_cast<std::uint8_t>(cuts[turn % cuts.size()]);
        ++turn;
        const std::size_t piece = std::min<std::size_t>(input.size() - fed, 1 + cut);
        pending.append(input.substr(fed, piece));
        fed += piece;
        const std::size_t room = 1 + cut % sizeof out;
        auto done = reader.read(pending, out, room);
        if (!done) {
            outcome.text = mqtt_error_text(Error{done.error()});
            for (const char c : outcome.text) FUZZ_EXPECT(static_cast<unsigned char>(c) >= 0x20);
            return outcome;
        }
        FUZZ_EXPECT(done->consumed <= pending.size() && done->produced <= room);
        outcome.payload.append(out, done->produced);
        if (done->control) {
            const std::string_view payload = done->control->payload;
            FUZZ_EXPECT(payload.size() <= ws::MAX_CONTROL_PAYLOAD);
            FUZZ_EXPECT(payload.data() >= pending.data() && payload.data() + payload.size() <= pending.data() + pending.size());
            outcome.controls += static_cast<char>(done->control->opcode);
            outcome.controls.append(payload);
        }
        pending.erase(0, done->consumed);
        // Stuck: nothing more can come out until more input arrives.
        if (done->consumed == 0 && done->produced == 0 && !done->control) {
            FUZZ_EXPECT(!reader.can_progress(pending) || done->produced == room);
            if (fed == input.size()) break;
        }
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = as_text(data, size);
    if (bytes.empty()) return 0;
    const std::size_t split = static_cast<std::uint8_t>(bytes[0]) % 8;
    const std::string_view cuts = bytes.substr(1, std::min(split, bytes.size() - 1));
    const std::string_view input = bytes.substr(1 + cuts.size());
    const Outcome cut = run(input, cuts);
    const Outcome whole = run(input, {});
    // How the bytes arrived changes nothing of what they say, up to a fault.
    if (cut.text.empty() && whole.text.empty()) {
        FUZZ_EXPECT(cut.payload == whole.payload && cut.controls == whole.controls);
    }
    FUZZ_EXPECT(cut.text == whole.text);
    return 0;
}

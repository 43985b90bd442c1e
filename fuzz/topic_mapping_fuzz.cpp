// Arbitrary user names and topics: a relative topic always lands inside sandbox/<user> exactly as
// given, a raw topic is never changed, and a raw topic is warned about exactly when it is outside.
#include "fuzz_support.h"
#include "sandbox/topic_mapping.h"

using namespace zarvo;

namespace {

bool inside_namespace(const std::string& topic, const std::string& ns) {
    return topic == ns || starts_with(topic, ns + "/");
}

}  // namespace

// Input: one flag byte (bit 0 raw, bit 1 subscribe), one length byte, the user name, then the topic.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool raw = data[0] & 1;
    const bool subscribe = data[0] & 2;
    const std::string_view rest = as_text(data + 2, size - 2);
    const std::string username(rest.substr(0, data[1]));
    const std::string topic(rest.substr(std::min<std::size_t>(data[1], rest.size())));

    const auto mapped = raw ? raw_topic(username, topic) : map_relative_topic(username, topic, subscribe);
    if (!mapped) {
        FUZZ_EXPECT(!mapped.error().message().empty());
        return 0;
    }
    FUZZ_EXPECT(!username.empty() && !topic.empty());
    FUZZ_EXPECT(topic.find('\0') == std::string::npos && username.find('\0') == std::string::npos);
    FUZZ_EXPECT(username.find_first_of("/+#") == std::string::npos);
    const std::string ns = sandbox_namespace(username);
    if (raw) {
        FUZZ_EXPECT(mapped->topic == topic);
        FUZZ_EXPECT(mapped->warnings.size() == (inside_namespace(topic, ns) ? 0u : 1u));
        return 0;
    }
    FUZZ_EXPECT(mapped->topic == ns + "/" + topic);
    FUZZ_EXPECT(mapped->warnings.empty());
    FUZZ_EXPECT(topic.front() != '/' && topic != "sandbox" && !starts_with(topic, "sandbox/"));
    if (!subscribe) FUZZ_EXPECT(topic.find_first_of("+#") == std::string::npos);
    return 0;
}

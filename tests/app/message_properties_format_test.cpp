// What sub shows of an MQTT 5 message's properties: in --json (held to a JSON library's encoding), in the
// --format conversions, and nothing more than before for a message that carries none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/message_format.h"

using namespace zarvo;

namespace {

using zarvo::mqtt::MessageProperties;

std::string json_line(const Message& message) {
    std::string out;
    append_message_line(out, message, JsonLines{});
    return out;
}

// Lays out one message by a format that must parse. The result has no newline added, unlike that
// of json_line.
std::string laid_out(const std::string& format, const Message& message) {
    const auto layout = parse_layout(format);
    EXPECT_TRUE(layout.has_value()) << format;
    // The expectation above does not stop the function, so this return keeps an empty layout from
    // being dereferenced.
    if (!layout) return {};
    std::string out;
    append_layout(out, message, *layout, {});
    return out;
}

MessageProperties all_of_them() {
    MessageProperties properties;
    properties.payload_format = 1;
    // The largest 32-bit value, which would show as negative if it passed through a signed int.
    properties.message_expiry_s = 4294967295u;
    properties.content_type = "text/plain; charset=\"utf-8\"";
    properties.response_topic = "sandbox/alice/re\\ply";
    properties.correlation_data = "id-7";
    // The repeated pair must appear twice and in place, so a map would not do; the empty pair and
    // the key with an equals sign must come through as well.
    properties.user_properties = {{"k", "v"}, {"k", "v"}, {"", ""}, {"a=b", "c d"}};
    properties.subscription_ids = {1, 268435455};
    return properties;
}

TEST(PropertiesJson, EachPresentKeyInOrderAsTheLibraryEncodesIt) {
    const MessageProperties properties = all_of_them();
    const std::string line = json_line(Message{"s/t", "p", 1, false, &properties});
    // The pairs are built as explicit arrays because the library turns a braced list of
    // string-first pairs into an object, which would lose the repeated key.
    auto pairs = nlohmann::ordered_json::array();
    for (const auto& [key, value] : properties.user_properties)
        pairs.push_back(nlohmann::ordered_json::array({key, value}));
    // The ordered type keeps insertion order, so comparing the dumped text checks the order of the
    // keys as well as their values.
    nlohmann::ordered_json expected{{"topic", "s/t"},
                                    {"payload", "p"},
                                    {"qos", 1},
                                    {"retain", false},
                                    {"payload_format", 1},
                                    {"message_expiry", 4294967295u},
                                    {"content_type", *properties.content_type},
                                    {"response_topic", *properties.response_topic},
                                    {"correlation_data", "id-7"},
                                    {"user_properties", pairs},
                                    {"subscription_ids", {1, 268435455}}};
    EXPECT_EQ(line, expected.dump() + "\n");

    // Only what is present; binary correlation data as a payload that is not UTF-8 is.
    MessageProperties some;
    // The length is given because the data starts with a NUL. Bytes 00 FF split into the six-bit
    // groups 0, 15 and 60, giving AP8 and one pad character.
    some.correlation_data = std::string("\0\xff", 2);
    some.user_properties = {{"\xC2\x9B", "\n"}};
    EXPECT_EQ(json_line(Message{"s/t", "p", 0, true, &some}),
              R"({"topic":"s/t","payload":"p","qos":0,"retain":true,"correlation_data_base64":"AP8=",)"
              R"("user_properties":[["\u009b","\n"]]})"
              "\n");
    // Set but empty is not the same as absent: both keys are written with empty strings, and empty
    // correlation data counts as text, not base64.
    MessageProperties empty_text;
    empty_text.correlation_data = "";
    empty_text.content_type = "";
    EXPECT_EQ(json_line(Message{"s/t", "p", 0, false, &empty_text}),
              R"({"topic":"s/t","payload":"p","qos":0,"retain":false,"content_type":"","correlation_data":""})"
              "\n");
}

// A 3.1.1 message has no properties, and a 5 one may carry none: the line is the one it always was.
TEST(PropertiesJson, NoPropertiesNoChange) {
    const MessageProperties none;
    const std::string before = R"({"topic":"s/t","payload":"p","qos":2,"retain":true})"
                               "\n";
    EXPECT_EQ(json_line(Message{"s/t", "p", 2, true}), before);
    EXPECT_EQ(json_line(Message{"s/t", "p", 2, true, &none}), before);
    // Seven conversions with nothing to show leave just the six bars between them, whether the
    // properties pointer is null or points to an empty set.
    EXPECT_EQ(laid_out("[%C|%D|%d|%E|%F|%P|%R]", Message{"s/t", "p", 2, true}), "[||||||]");
    EXPECT_EQ(laid_out("[%C|%D|%d|%E|%F|%P|%R]", Message{"s/t", "p", 2, true, &none}), "[||||||]");
}

TEST(PropertiesFormat, EachConversionExactly) {
    const MessageProperties all = all_of_them();
    // Control bytes, a backslash and invalid UTF-8, spread over the fields to show which
    // conversions escape and which do not.
    MessageProperties hostile;
    hostile.content_type = "a\x1b[2J\\";
    hostile.response_topic = "r\n";
    hostile.correlation_data = std::string("\0\xff\x1b", 3);
    hostile.user_properties = {{"k\r", "\xC2\x85v"}};
    const Message message{"s/t", "p", 1, false, &all};
    const Message odd{"s/t", "p", 1, false, &hostile};
    // The copied messages still point to all and hostile, which must outlive the table. %C, %R and
    // %P write controls as \x and two hex digits and double a backslash, so U+0085 becomes \x85.
    // %D leaves controls raw and turns FF into three bytes, hence the length 5. %d gives two hex
    // digits a byte: id-7 is 69 64 2d 37. %P joins pairs with a space, and the empty pair is a
    // bare equals sign.
    const std::vector<std::tuple<std::string, Message, std::string>> cases = {
        {"%C", message, "text/plain; charset=\"utf-8\""},
        {"%C", odd, "a\\x1b[2J\\\\"},
        {"%R", message, "sandbox/alice/re\\\\ply"},
        {"%R", odd, "r\\x0a"},
        {"%D", message, "id-7"},
        // As %p shows a payload: bytes that are not UTF-8 replaced.
        {"%D", odd, std::string("\0\xEF\xBF\xBD\x1b", 5)},
        {"%d", message, "69642d37"},
        {"%d", odd, "00ff1b"},
        {"%E %F", message, "4294967295 1"},
        {"%P", message, "k=v k=v = a=b=c d"},
        {"%P", odd, "k\\x0d=\\x85v"},
    };
    for (const auto& [format, laid, expected] : cases) EXPECT_EQ(laid_out(format, laid), expected) << format;
    // %j is the whole JSON line without its final newline, which substr cuts off here.
    EXPECT_EQ(laid_out("%j", message), json_line(message).substr(0, json_line(message).size() - 1));
}

}  // namespace

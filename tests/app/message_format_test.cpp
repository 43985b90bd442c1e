// The line formats of sub: exact lines, JSON held to a JSON library's encoding, base64 to the base64 tool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/message_format.h"
#include "test_support.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;

// The UTF-8 bytes of U+FFFD, spliced into expected lines wherever the input is not valid UTF-8.
const std::string R = "\xEF\xBF\xBD";

// The three line formats, as a table of cases holds them.
using LineFormat = std::variant<PayloadLines, TopicLines, JsonLines>;

std::string line_of(std::string_view topic, std::string_view payload, LineFormat format, std::uint8_t qos = 1,
                    bool retain = false) {
    std::string out;
    std::visit([&](auto line) { append_message_line(out, Message{topic, payload, qos, retain}, line); }, format);
    return out;
}

// The range includes last. The counter is an int so that 0xFF ends the loop: an eight-bit counter
// would wrap to 0 and run on.
std::string bytes_up_to(int last) {
    std::string bytes;
    for (int byte = 0; byte <= last; ++byte) bytes += static_cast<char>(byte);
    return bytes;
}

// The library's encoding with this format's further escapes: DEL, the C1 controls and LINE and PARAGRAPH
// SEPARATOR, which the library leaves raw as JSON allows.
std::string with_our_escapes(const std::string& library) {
    std::string escaped;
    for (std::size_t at = 0; at < library.size(); ++at) {
        const auto byte = static_cast<unsigned char>(library[at]);
        const auto next = at + 1 < library.size() ? static_cast<unsigned char>(library[at + 1]) : 0;
        if (byte == 0x7F) {
            escaped += "\\u007f";
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            escaped.append("\\u00").append(1, "89"[next >> 4 & 1]).append(1, "0123456789abcdef"[next & 0xF]);
            ++at;
        } else if (library.compare(at, 3, "\xE2\x80\xA8") == 0 || library.compare(at, 3, "\xE2\x80\xA9") == 0) {
            escaped += library[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            at += 2;
        } else {
            escaped += library[at];
        }
    }
    return escaped;
}

// Feeds input to the tool's standard input and returns what it prints. A non-zero status is
// recorded as a test failure, but the output is still returned to the caller.
std::string base64_tool(const std::vector<std::string>& argv, const std::string& input) {
    RunOptions options;
    options.input = input;
    const ProcessResult result = run_process(argv, options);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

TEST(MessageLine, ExactLinesInEachFormat) {
    struct Case {
        std::string topic;
        std::string payload;
        std::uint8_t qos;
        bool retain;
        LineFormat format;
        std::string line;
    };
    constexpr PayloadLines Payload;
    constexpr TopicLines ShowTopic;
    constexpr JsonLines Json;
    const std::vector<Case> cases = {
        {"a/b", "hello", 1, false, Payload, "hello\n"},
        {"a/b", "", 0, false, Payload, "\n"},
        {"a/b", "x\xFFy\xE2\x80", 0, false, Payload, "x" + R + "y" + R + "\n"},
        {"a/b", "hello world", 1, false, ShowTopic, "a/b hello world\n"},
        {"a/b", "", 1, false, ShowTopic, "a/b \n"},
        {"t\xC3", "\xFF", 0, true, ShowTopic, "t" + R + " " + R + "\n"},
        // A broker's topic forges no line and sends the terminal no sequence; the payload stays lossy text.
        {"a\nforged b", "p", 1, false, ShowTopic, "a\\x0aforged b p\n"},
        {"t/\x1b]52;c;QQ==\x07/\xC2\x9B" "2J/\x7f", "p", 1, false, ShowTopic, "t/\\x1b]52;c;QQ==\\x07/\\x9b2J/\\x7f p\n"},
        {"caf\xC3\xA9/\xC2\xB0" "C", "p", 1, false, ShowTopic, "caf\xC3\xA9/\xC2\xB0" "C p\n"},
        // A backslash is doubled, so a topic holding the text \x0a reads apart from one holding a line feed.
        {"a/\\x0a\\", "p", 1, false, ShowTopic, "a/\\\\x0a\\\\ p\n"},
        {"a/\n", "p", 1, false, ShowTopic, "a/\\x0a p\n"},
        {"a/b", "hi \"x\"\n", 1, false, Json,
         R"({"topic":"a/b","payload":"hi \"x\"\n","qos":1,"retain":false})"
         "\n"},
        {"s/\"", std::string("\0\x1f\x7f\\/\t\b\f\r\xC3\xA9", 11), 2, true, Json,
         R"({"topic":"s/\"","payload":"\u0000\u001f\u007f\\/\t\b\f\ré","qos":2,"retain":true})"
         "\n"},
        {"a/b", "", 0, false, Json,
         R"({"topic":"a/b","payload":"","qos":0,"retain":false})"
         "\n"},
        {"a/b", "\xFF\xFE", 0, true, Json,
         R"({"topic":"a/b","payload_base64":"//4=","qos":0,"retain":true})"
         "\n"},
        {"t\xFF", "1", 255, false, Json,
         R"({"topic":"t)" + R +
             R"(","payload":"1","qos":255,"retain":false})"
             "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(line_of(c.topic, c.payload, c.format, c.qos, c.retain), c.line)
            << ::testing::PrintToString(c.payload);
    }
}

TEST(MessageLine, AppendsAfterEarlierLinesInTheSameBuffer) {
    std::string out;
    out.reserve(4096);
    out += "earlier\n";
    const char* buffer = out.data();
    const Message text{"a/b", "say \"hi\"", 1, false};
    const Message binary{"a/b", "\x80\x81\x82", 0, true};
    append_message_line(out, text, PayloadLines{});
    append_message_line(out, text, TopicLines{});
    append_message_line(out, text, JsonLines{});
    append_message_line(out, binary, JsonLines{});
    EXPECT_EQ(out,
              "earlier\n"
              "say \"hi\"\n"
              "a/b say \"hi\"\n"
              R"({"topic":"a/b","payload":"say \"hi\"","qos":1,"retain":false})"
              "\n"
              R"({"topic":"a/b","payload_base64":"gIGC","qos":0,"retain":true})"
              "\n");
    EXPECT_EQ(out.data(), buffer);  // the reserved buffer was enough: nothing was reallocated
}

// The library leaves DEL, C1 and the line separators raw, as JSON allows; this format escapes them too.
// Everything else is byte for byte.
TEST(JsonLine, MatchesTheLibrarysEncodingAndParsesBack) {
    std::vector<std::string> payloads = {
        "",
        bytes_up_to(0x7F),
        R"("\"\\ "quoted" C:\path\ \u0041)",
        "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80 \xC3\xBC\xC3\xB1\xC3\xAF\xC3\xA7\xC3\xB6\xC3\xB0\xC3\xA9",
        "\xC2\x80\xC2\x9F\xEF\xBB\xBF\xE2\x80\xA8\xE2\x80\xA9",  // C1 controls, BOM, LINE and PARAGRAPH SEPARATOR
        // Characters that share a lead byte with an escaped one and are copied: U+00A0, U+00B0, U+2014,
        // U+2027, U+202A, U+20AC, and a lead byte at the very end.
        "\xC2\xA0\xC2\xB0\xE2\x80\x94\xE2\x80\xA7\xE2\x80\xAA\xE2\x82\xAC \xC2\xA9",
    };
    for (int byte = 0; byte <= 0x7F; ++byte) payloads.push_back(std::string{'a', static_cast<char>(byte), 'b'});
    // Each escaped byte at each place in an eight-byte word and near the end of the line, between ASCII
    // letters and between two-byte characters.
    for (const char special : {'"', '\\', '\0', '\x1F', '\x7F', '\n'}) {
        for (std::size_t at = 0; at < 24; ++at) {
            std::string letters = "abcdefghijklmnopqrstuvwx";
            letters[at] = special;
            payloads.push_back(letters);
            if (at % 2 == 1) continue;
            std::string accents;
            for (int i = 0; i < 12; ++i) accents += "\xC3\xA9";
            accents.replace(at, 2, 2, special);
            payloads.push_back(accents);
        }
    }
    // The characters escaped whole, and one that is not, at each place in a word: across its end too.
    for (const std::string wide : {"\xC2\x85", "\xC2\x9B", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\x94"}) {
        for (std::size_t at = 0; at < 17; ++at) {
            std::string letters = "abcdefghijklmnopqrstuvwx";
            letters.insert(at, wide);
            payloads.push_back(letters);
            payloads.push_back(std::string(at, 'z') + wide + wide + "\"" + wide);
        }
    }
    // Random runs of characters escaped and not, so that escapes meet each other at every offset.
    const std::vector<std::string> pieces = {
        "a",        "bc",       "\"",       "\\",           "\n",           "\x01",         "\x7F",
        "\xC2\x85", "\xC2\x9F", "\xC2\xA0", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80"};
    std::uint32_t state = 7;
    for (int n = 0; n < 300; ++n) {
        std::string mixed;
        for (int i = n % 40; i > 0; --i) {
            state = state * 1664525 + 1013904223;
            mixed += pieces[(state >> 16) % pieces.size()];
        }
        payloads.push_back(mixed);
    }
    std::string large;
    while (large.size() < 10 * 1024) large += bytes_up_to(0x7F) + "\xE2\x82\xAC\xF0\x9F\x98\x80\xC2\x9B\xE2\x80\xA8";
    payloads.push_back(large);
    const std::vector<std::string> topics = {"a/b", "with \"quote\"\\ and\ttab\x7F\xC2\x9B",
                                             "sensors/temp\xC3\xA9rature/\xF0\x9F\x98\x80"};

    for (const std::string& topic : topics) {
        for (const std::string& payload : payloads) {
            const bool retain = payload.size() % 2 == 1;
            const std::string line = line_of(topic, payload, JsonLines{}, 1, retain);
            std::string library =
                nlohmann::ordered_json{{"topic", topic}, {"payload", payload}, {"qos", 1}, {"retain", retain}}.dump();
            library = with_our_escapes(library);
            EXPECT_EQ(line, library + "\n") << ::testing::PrintToString(payload);

            const auto parsed = nlohmann::json::parse(line);
            EXPECT_EQ(parsed.at("topic"), topic);
            EXPECT_EQ(parsed.at("payload"), payload);
        }
    }
}

// Every control character is escaped: C1 (which a terminal takes as CSI, NEL and the like) as \u0080 to
// \u009f, and the line separators a JavaScript reader ends a line at as \u2028 and \u2029.
TEST(JsonLine, EscapesC1ControlsAndLineSeparators) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xC2\x85", R"(\u0085)"},
        {"\xC2\x80|\xC2\x9F", R"(\u0080|\u009f)"},
        {"t\xC2\x9B" "2J", R"(t\u009b2J)"},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)"},
        {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA"},
    };
    for (const auto& [text, escaped] : cases) {
        const std::string line = R"({"topic":")" + escaped + R"(","payload":")" + escaped + R"(","qos":1,"retain":false})";
        EXPECT_EQ(line_of(text, text, JsonLines{}), line + "\n") << ::testing::PrintToString(text);
    }
}

// Python's json module reads every line back to the text it came from, and its own ASCII encoding writes the
// characters escaped here exactly as they are written here.
TEST(JsonLine, PythonsJsonModuleReadsEveryLineBack) {
    std::vector<std::string> texts = {"", "plain", "\"\\/\b\f\n\r\t", bytes_up_to(0x7F), "\xC3\xA9\xF0\x9F\x98\x80"};
    for (unsigned code = 0x80; code <= 0x9F; ++code) {
        std::string text = "x\xC2";
        text += static_cast<char>(code);
        texts.push_back(text + "\xE2\x80\xA8y\xE2\x80\xA9");
    }
    std::string lines;
    std::string hex_texts;
    for (const std::string& text : texts) {
        lines += line_of("t", text, JsonLines{});
        for (const char c : text) {
            hex_texts += "0123456789abcdef"[static_cast<unsigned char>(c) >> 4];
            hex_texts += "0123456789abcdef"[c & 0xF];
        }
        hex_texts += "\n";
    }
    const TempDir dir;
    write_file_bytes(dir / "lines", lines);
    write_file_bytes(dir / "texts", hex_texts);
    const ProcessResult result = run_process({"/usr/bin/python3", "-c", R"py(
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")[:-1]
texts = [bytes.fromhex(h).decode("utf-8") for h in open(sys.argv[2]).read().split("\n")[:-1]]
assert len(lines) == len(texts), (len(lines), len(texts))
for line, text in zip(lines, texts):
    assert json.loads(line) == {"topic": "t", "payload": text, "qos": 1, "retain": False}, line
    for c in text:
        if 0x80 <= ord(c) <= 0x9F or c in "\u2028\u2029":
            assert json.dumps(c)[1:-1] in line and c not in line, (line, c)
print("ok")
)py", dir / "lines", dir / "texts"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ok\n");
}

TEST(JsonLine, PayloadsThatAreNotUtf8GoToBase64) {
    std::vector<std::string> payloads = {
        "\xFF", "\xC3", "\xED\xA0\x80", "ok\xC0\xAF", std::string("\0\xFE", 2), bytes_up_to(0xFF),
    };
    std::string noise;
    std::uint32_t state = 12345;
    while (noise.size() < 10 * 1024) {
        state = state * 1664525 + 1013904223;
        noise += static_cast<char>(state >> 24);
    }
    payloads.push_back(noise);

    for (const std::string& payload : payloads) {
        const auto parsed = nlohmann::json::parse(line_of("bin/\"x\"", payload, JsonLines{}, 2, true));
        EXPECT_FALSE(parsed.contains("payload"));
        EXPECT_EQ(parsed.at("topic"), "bin/\"x\"");
        EXPECT_EQ(parsed.at("qos"), 2);
        EXPECT_EQ(parsed.at("retain"), true);
        EXPECT_EQ(base64_tool({"/usr/bin/base64", "-d"}, parsed.at("payload_base64")), payload)
            << ::testing::PrintToString(payload);
    }
}

TEST(Base64, MatchesRfc4648AndTheBase64Tool) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, expected] : vectors) {
        // The prefix shows that the function appends and leaves what was in the buffer alone, even
        // for empty input.
        std::string out = "kept:";
        append_base64(out, bytes);
        EXPECT_EQ(out, "kept:" + expected);
    }
    // Every byte value, and every length modulo 3.
    for (int last : {0xFD, 0xFE, 0xFF}) {
        // The lengths are 254, 255 and 256, which leave 2, 0 and 1 bytes over after whole groups
        // of three.
        const std::string bytes = bytes_up_to(last);
        std::string out;
        append_base64(out, bytes);
        // -w0 turns off the tool's line wrapping, which would put newlines into the expected text.
        EXPECT_EQ(out, base64_tool({"/usr/bin/base64", "-w0"}, bytes)) << last;
    }
}

}  // namespace

// parse_broker: which HOST[:PORT] texts name a broker, what each holds, and why the others name none.
#include <gtest/gtest.h>

#include "sandbox/broker_address.h"

using namespace zarvo;

namespace {

// "host|port" (port "-" when none), or the error's text.
std::string parsed(std::string_view text) {
    // Every case in this file compares one string, so a row can expect either a broker or a
    // refusal without a separate kind of check.
    const auto broker = parse_broker(text);
    if (!broker) return broker.error().message();
    // The third part, text(), shows how the broker is written back: "[::1]" is held as ::1 and
    // gets its brackets again, and "h:01884" becomes "h:1884" because the port is kept as a
    // number.
    return broker->host + "|" + (broker->port ? std::to_string(*broker->port) : "-") + "|" + broker->text();
}

TEST(ParseBroker, NamesAddressesAndPorts) {
    const struct {
        std::string_view text;
        std::string expected;
    } cases[] = {
        {"broker.example", "broker.example|-|broker.example"},
        {"Staging-2.example_x:1884", "Staging-2.example_x|1884|Staging-2.example_x:1884"},
        {"127.0.0.2:1884", "127.0.0.2|1884|127.0.0.2:1884"},
        {"localhost:1", "localhost|1|localhost:1"},
        {"h:65535", "h|65535|h:65535"},
        {"h:01884", "h|1884|h:1884"},
        {"[::1]", "::1|-|[::1]"},
        {"[fe80::1]:8884", "fe80::1|8884|[fe80::1]:8884"},
        {"[::ffff:127.0.0.2]:1", "::ffff:127.0.0.2|1|[::ffff:127.0.0.2]:1"},
        {"broker.example.:1884", "broker.example.|1884|broker.example.:1884"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
    // The longest name, 253 characters in labels of 63 at most, with and without the dot that may end it.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(61, 'd');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253. The limit is
    // tested only if this sum holds, hence ASSERT.
    ASSERT_EQ(longest.size(), 253u);
    // With its closing dot the name has 254 characters and still passes, while the 254 letters
    // without a dot in the next test are refused.
    for (const std::string& name : {longest, longest + "."}) EXPECT_EQ(parsed(name), name + "|-|" + name);
}

// A text can break several rules, and the row fixes which one is reported: 254 letters are also a
// label over 63, yet the whole name's error wins.
TEST(ParseBroker, RefusesWhatNamesNoBrokerAndSaysWhy) {
    const std::string unprintable = "a host holds no spaces, control characters or characters beyond ASCII";
    const std::string name =
        "not a host name (letters, digits, '-', '.' and '_', not starting with '-' or '.', 253 at most)";
    const std::string label = "a part of the name between dots is empty or longer than 63 characters";
    const std::string ipv4 = "not an IPv4 address (four numbers from 0 to 255)";
    // Without brackets "::1:1884" is ambiguous, as the last group could be a port or part of the
    // address.
    const std::string bare = "an IPv6 address goes in brackets, as in [::1]:1883";
    const std::string ipv6 = "not an IPv6 address in brackets, as in [::1]:1883";
    // A number too large for any integer type, like the 400 nines, must end here and not as "not a
    // number". A sign is no digit, so "-1" and "+1" do get that other text.
    const std::string range = "the port must be from 1 to 65535";
    const struct {
        // Owned strings, as some rows are built from temporaries that a string_view would outlive.
        // The row with an embedded NUL passes its length, 7, so the text is not cut at "bro".
        std::string text;
        std::string expected;
    } cases[] = {
        {"", "no host given"},
        {"broker example", unprintable},
        {" broker", unprintable},
        {"broker\t", unprintable},
        {"broker\n:1883", unprintable},
        {std::string("bro\0ker", 7), unprintable},
        {"bro\x7Fker", unprintable},
        {"br\xC3\xB6ker.example", unprintable},
        {"mqtt://broker.example:1883", "give HOST[:PORT] without a scheme; --tls and --ws choose the transport"},
        {"broker.example/mqtt", "give HOST[:PORT] without a path"},
        {"/tmp/socket", "give HOST[:PORT] without a path"},
        {":1883", "no host before the port"},
        {"-broker", name},
        {".broker", name},
        {"bro$(id)ker", name},
        {"bro;ker", name},
        {"bro*", name},
        {"b\"r", name},
        {"b\\r", name},
        {std::string(254, 'a'), name},
        {"a..b", label},
        {"broker.example..", label},
        {std::string(64, 'a') + ".example", label},
        {"0127.0.0.1", ipv4},
        {"127.1", ipv4},
        {"0x7f000001", ipv4},  // names the resolver reads as addresses of its own
        {"0X7F.1:1883", ipv4},
        {"127.0x0.0.1", ipv4},
        {"0xa", ipv4},
        {"1.2.3.256:1883", ipv4},
        {"::1", bare},
        {"::1:1884", bare},
        {"fe80::1", bare},
        {"[::1", ipv6},
        {"[broker]:1883", ipv6},
        {"[::1]1883", ipv6},
        {"[::1]:", "the port is empty"},
        {"broker:", "the port is empty"},
        {"broker:x", "the port is not a number"},
        {"broker:-1", "the port is not a number"},
        {"broker:+1", "the port is not a number"},
        {"broker:0", range},
        {"broker:65536", range},
        {"broker:70000", range},
        {"[::1]:0", range},
        {"broker:" + std::string(400, '9'), range},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

}  // namespace

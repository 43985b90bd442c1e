// sub's --format and --raw-payload as a user runs them, against a real broker in a private namespace:
// every conversion of a layout checked against independent tools and the clock, exact bytes out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cctype>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "command_namespace.h"


namespace {

const std::string PEER = "peer=\"-h 127.0.0.1 -p 1883 -u " + PEER_USER.name + " -P " + PEER_USER.password + "\"\n";

class SubOutput : public BrokerCommandTest {};

// A retained message and two live ones on a wildcard filter, each with every conversion; hex and base64
// from od and base64, the times between the clock read before the first publish and after the last.
TEST_F(SubOutput, FormatLaysOutEveryConversionOfEachMessage) {
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    write_file_bytes(dir_ / "bin.dat", binary);
    run(PEER + R"sh(
printf 'kept' >kept.dat
printf 'h\303\251 "x"' >text.dat
for f in kept text bin; do
  od -An -v -tx1 $f.dat | tr -d ' \n' >$f.hex
  base64 -w0 $f.dat >$f.b64
done
mosquitto_pub $peer -t sandbox/alice/s/kept -f kept.dat -r -q 1
date +%s.%N >before
timeout 10 "$ZARVOCTL" sub --user alice -t 's/#' -n 3 \
  --format '%t|%p|%x|%X|%b|%l|%q|%r|%I|%U|%j|%%\t\\\0\n' >sub.out 2>sub.err &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/s/#'
mosquitto_pub $peer -t sandbox/alice/s/text -f text.dat -q 1
mosquitto_pub $peer -t sandbox/alice/s/bin -f bin.dat -q 0
wait $sub
echo $? >sub.status
date +%s.%N >after
)sh");
    EXPECT_EQ(file("sub.status"), "0\n");
    EXPECT_EQ(file("sub.err"), "Subscribing to sandbox/alice/s/# \u2014 Ctrl+C to stop\n");
    const double before = std::strtod(file("before").c_str(), nullptr);
    const double after = std::strtod(file("after").c_str(), nullptr);
    struct Expected {
        std::string name;
        std::string payload_text;
        std::string length;
        std::string qos;
        std::string retain;
        std::string json;
    };
    std::string lossy_binary = binary.substr(0, 128);
    for (int i = 128; i < 256; ++i) lossy_binary += "\xEF\xBF\xBD";
    const std::vector<Expected> expected = {
        {"kept", "kept", "4", "1", "1", R"({"topic":"sandbox/alice/s/kept","payload":"kept","qos":1,"retain":true})"},
        {"text", "h\xC3\xA9 \"x\"", "7", "1", "0",
         R"({"topic":"sandbox/alice/s/text","payload":"h)"
         "\xC3\xA9"
         R"( \"x\"","qos":1,"retain":false})"},
        {"bin", lossy_binary, "256", "0", "0",
         R"({"topic":"sandbox/alice/s/bin","payload_base64":")" + file("bin.b64") + R"(","qos":0,"retain":false})"},
    };
    // Each message ends where the layout ends, in "|%\t\\\0\n": no line feed of its own is added. The
    // payload's text may hold '|' and line feeds, so the fields after it are taken from the right.
    const std::string end("|%\t\\\0\n", 6);
    std::string out = file("sub.out");
    for (const Expected& e : expected) {
        const auto stop = out.find(end);
        ASSERT_NE(stop, std::string::npos) << e.name;
        std::string record = out.substr(0, stop);
        out.erase(0, stop + end.size());
        std::vector<std::string> fields;
        for (int i = 0; i < 9; ++i) {
            const auto bar = record.rfind('|');
            ASSERT_NE(bar, std::string::npos) << e.name;
            fields.insert(fields.begin(), record.substr(bar + 1));
            record.erase(bar);
        }
        const std::string topic = "sandbox/alice/s/" + e.name;
        EXPECT_EQ(record, topic + "|" + e.payload_text) << e.name;
        std::string upper = file(e.name + ".hex");
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::vector<std::string> exact = {
            file(e.name + ".hex"), upper, file(e.name + ".b64"), e.length, e.qos, e.retain};
        EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 6), exact) << e.name;
        EXPECT_EQ(fields[8], e.json) << e.name;
        // The Unix time lies between the clock reads around the run; the ISO time is the same instant,
        // as date(1) writes it in UTC.
        const std::string& unix_time = fields[7];
        EXPECT_GE(std::strtod(unix_time.c_str(), nullptr), before) << unix_time;
        EXPECT_LE(std::strtod(unix_time.c_str(), nullptr), after) << unix_time;
        const std::string seconds = unix_time.substr(0, unix_time.find('.'));
        EXPECT_EQ(unix_time.size(), seconds.size() + 10) << unix_time;
        const auto date = run_process({"/usr/bin/env", "date", "-u", "-d", "@" + seconds, "+%Y-%m-%dT%H:%M:%S"});
        EXPECT_EQ(fields[6], date.out.substr(0, 19) + "." + unix_time.substr(seconds.size() + 1, 3) + "Z");
    }
    EXPECT_EQ(out, "");
}

// 8 KiB of every byte value, NULs and invalid UTF-8 included, come out as they went in; two messages
// follow each other with nothing between them.
TEST_F(SubOutput, RawPayloadWritesEachPayloadByteForByte) {
    std::string binary;
    for (int i = 0; i < 8192; ++i) binary += static_cast<char>((i * 7 + i / 256) % 256);
    write_file_bytes(dir_ / "bin.dat", binary);
    run(R"sh(
timeout 10 "$ZARVOCTL" sub --user alice -t b -n 1 --raw-payload >one.out 2>one.err &
one=$!
timeout 10 "$ZARVOCTL" sub --user alice -t b -n 2 --raw-payload --client-id two >two.out 2>/dev/null &
two=$!
wait_log 'dev-sub 1 sandbox/alice/b'
wait_log 'two 1 sandbox/alice/b'
"$ZARVOCTL" pub --user alice -t b --file bin.dat >/dev/null 2>&1
"$ZARVOCTL" pub --user alice -t b -m 'next' >/dev/null 2>&1
wait $one; echo $? >one.status
wait $two
cmp bin.dat one.out && echo same >cmp.out
)sh");
    EXPECT_EQ(file("one.status"), "0\n");
    EXPECT_EQ(file("one.err"), "Subscribing to sandbox/alice/b \u2014 Ctrl+C to stop\n");
    EXPECT_EQ(file("cmp.out"), "same\n");
    EXPECT_EQ(file("one.out"), binary);
    EXPECT_EQ(file("two.out"), binary + "next");
}

// A layout that repeats a conversion thousands of times on a large payload is written out in pieces as it
// is laid out: the same bytes as the object printed once per conversion, in a few MiB of memory where the
// whole message (120 MB here) used to be held at once.
TEST_F(SubOutput, ALayoutThatRepeatsAConversionIsWrittenInBoundedMemory) {
    write_file_bytes(dir_ / "ctl.dat", std::string(10000, '\x01'));
    std::string format;
    for (int i = 0; i < 2000; ++i) format += "%j";
    write_file_bytes(dir_ / "format", format);
    run(PEER + R"sh(
python3 -c '
import hashlib, json
one = json.dumps({"topic": "sandbox/alice/big", "payload": "\x01" * 10000, "qos": 1, "retain": False}, separators=(",", ":"))
print(hashlib.sha256((one * 2000).encode()).hexdigest())' >expected.sum
{ timeout 20 /usr/bin/time -f %M -o sub.rss "$ZARVOCTL" sub --user alice -t big -n 1 --format "$(cat format)" 2>sub.err
  echo $? >sub.status; } | sha256sum | cut -d' ' -f1 >sub.sum &
sub=$!
wait_log 'dev-sub 1 sandbox/alice/big'
mosquitto_pub $peer -t sandbox/alice/big -f ctl.dat -q 1
wait $sub
)sh");
    EXPECT_EQ(file("sub.status"), "0\n");
    EXPECT_EQ(file("sub.err"), "Subscribing to sandbox/alice/big \u2014 Ctrl+C to stop\n");
    EXPECT_EQ(file("sub.sum"), file("expected.sum"));
    // Peak resident memory in KiB; a sanitizer build adds its own tens of MiB.
    EXPECT_LT(std::stol(file("sub.rss")), 64 * 1024) << file("sub.rss");
}

// The notice names the filter as the trace does: a backslash is doubled, so a filter holding the text
// `\x0a` is told from one holding a line feed, which is refused before the notice, escaped as well; an
// ordinary filter is shown as it is.
TEST_F(SubOutput, TheNoticeShowsTheFiltersControlCharactersEscaped) {
    run(R"sh(
timeout 10 "$ZARVOCTL" sub --user alice --raw -t "$(printf 'sandbox/alice/\033[2J\nforged')" --wait 0.5 >esc.out 2>esc.err
echo $? >esc.status
# The two side by side, the plain one with a client id of its own.
timeout 10 "$ZARVOCTL" sub --user alice --raw -t 'sandbox/alice/forged\x0a' --wait 0.2 >slash.out 2>slash.err &
slash=$!
timeout 10 "$ZARVOCTL" sub --user alice -t "$(printf 'a/+/caf\303\251')" --wait 0.2 --client-id plain >plain.out 2>plain.err
wait $slash
)sh");
    EXPECT_EQ(file("esc.status"), "2\n");
    EXPECT_EQ(file("esc.err").find('\033'), std::string::npos) << file("esc.err");
    EXPECT_NE(file("esc.err").find("sandbox/alice/\\x1b[2J\\x0aforged"), std::string::npos) << file("esc.err");
    EXPECT_EQ(file("slash.err"), "Subscribing to sandbox/alice/forged\\\\x0a \u2014 Ctrl+C to stop\n");
    EXPECT_EQ(file("plain.err"), "Subscribing to sandbox/alice/a/+/caf\xC3\xA9 \u2014 Ctrl+C to stop\n");
}

}  // namespace

#pragma once
// The parsed command line: one variant per command, every default already applied. Paths and the pub
// message hold the argument's exact bytes; every other text is UTF-8, invalid bytes replaced.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/output_layout.h"
#include "sandbox/connection.h"
#include "sandbox/exchange.h"
#include "windows/windows_command.h"

namespace zarvo {

// Where pub takes its payload from: the -m text (even empty), a file, all of standard input, or standard
// input a line at a time, one message each.
struct MessageText {
    std::string text;
};
struct PayloadFile {
    std::string path;
};
struct WholeStdin {};
struct StdinByLine {};
using PayloadSource = std::variant<MessageText, PayloadFile, WholeStdin, StdinByLine>;

// How sub prints each message: a line of the payload alone, of the topic and the payload (-v), of one
// JSON object (--json), the user's layout (--format), or the payload's bytes exactly (--raw-payload).
struct PayloadLines {};
struct TopicLines {};
struct JsonLines {};
struct RawPayload {};
using SubOutput = std::variant<PayloadLines, TopicLines, JsonLines, OutputLayout, RawPayload>;

// How often pub publishes: once; again and again, each time on a fresh connection, `interval_ms` apart; or
// each line of standard input as its own message over one connection.
struct PubOnce {};
struct PubLoop {
    std::uint64_t interval_ms = 1000;
};
// Messages a second for a stream, and the value as typed, which the warning about it repeats.
struct StreamRate {
    double per_s;
    std::string typed;
};
struct PubStream {
    std::optional<StreamRate> rate;  // unset: the hosted broker's limit
};
using PubMode = std::variant<PubOnce, PubLoop, PubStream>;

struct Pub {
    Connection connection;
    std::string topic;
    PayloadSource payload;
    Delivery delivery;  // its response topic still as the user gave it: run_pub places it as the topic
    PubMode mode;
};

// Which of the messages a subscription receives sub prints: --no-retained, --retained-only.
enum class RetainedChoice { All, SkipRetained, OnlyRetained };

struct Sub {
    Connection connection;
    std::string topic;
    std::optional<std::uint32_t> count;
    SubOutput output;
    std::uint8_t qos = 1;  // requested in the SUBSCRIBE
    std::optional<std::uint64_t> wait_ms;
    RetainedChoice retained = RetainedChoice::All;
    bool remove_retained = false;                     // clear each retained message inside the user's namespace
    zarvo::mqtt::SubscribeOptions subscribe_options;  // MQTT 5
};

struct SandboxProfileInit {
    std::string username;
    std::optional<std::string> profile_root;
    std::optional<std::string> client_id;
    bool force = false;
    StoredConnection connection = {};  // --broker, --tls, --cafile (its bytes as given), --ws, --mqtt-version
};

struct SandboxProfileCheck {
    std::string username;
    std::optional<std::string> profile_root;
};

struct SandboxProfileList {
    std::optional<std::string> profile_root;
};

struct SandboxTopicMap {
    std::string username;
    std::string topic;
    bool raw = false;
    bool subscribe = false;
};

struct ConfigCheck {
    std::optional<std::string> config_path;
};

struct Doctor {
    std::optional<std::string> config_path;
    std::optional<std::string> data_dir;
    std::optional<std::string> log_dir;
    std::uint64_t connect_timeout_ms = 500;
    bool skip_reachability = false;
};

struct Logs {
    std::optional<std::string> log_file;
    std::uint64_t tail = 50;
    bool follow = false;
};

struct Service {
    ServiceAction action;
};

struct Firewall {
    FirewallAction action;
};

struct Version {};
struct Help {};

using Command = std::variant<Pub, Sub, SandboxProfileInit, SandboxProfileCheck, SandboxProfileList, SandboxTopicMap,
                             ConfigCheck, Doctor, Logs, Service, Firewall, Version, Help>;

}  // namespace zarvo

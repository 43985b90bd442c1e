#pragma once
// The parsed command line: one variant per command, every default already applied. Paths and the pub
// message hold the argument's exact bytes; every other text is UTF-8, invalid bytes replaced.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/output_layout.h"
#include "windows/windows_command.h"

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

struct Pub {
    std::string username;
    std::string topic;
    bool raw = false;
    std::optional<std::string> profile_root;
    bool loop = false;
    std::uint64_t interval_ms = 1000;
    bool tls = false;
    bool ws = false;                    // MQTT over a WebSocket
    std::optional<std::string> cafile;  // implies TLS
    std::optional<std::string> client_id;
    PayloadSource payload;
    std::uint8_t qos = 1;
    bool retain = false;
    bool debug = false;  // a line per MQTT packet on standard error
    // Messages a second for --stdin-lines; unset: the hosted broker's limit. `rate_text` as typed.
    std::optional<double> rate;
    std::string rate_text;
    bool reconnect = false;
    bool session = false;  // clean session off
    std::uint16_t keepalive_s = 30;
    std::optional<std::string> will_topic;
    std::optional<std::string> will_message;
    std::optional<std::uint8_t> will_qos;
    bool will_retain = false;
};

// Which of the messages a subscription receives sub prints: --no-retained, --retained-only.
enum class RetainedChoice { All, SkipRetained, OnlyRetained };

struct Sub {
    std::string username;
    std::string topic;
    bool raw = false;
    std::optional<std::string> profile_root;
    std::optional<std::uint32_t> count;
    bool tls = false;
    bool ws = false;                    // MQTT over a WebSocket
    std::optional<std::string> cafile;  // implies TLS
    SubOutput output;
    std::optional<std::string> format;  // the last --format as typed, read into `output` by the parser
    std::optional<std::string> client_id;
    std::uint8_t qos = 1;
    std::optional<std::uint64_t> wait_ms;
    RetainedChoice retained = RetainedChoice::All;
    bool remove_retained = false;  // clear each retained message inside the user's namespace
    bool debug = false;            // a line per MQTT packet on standard error
    bool reconnect = false;
    bool session = false;  // clean session off
    std::uint16_t keepalive_s = 30;
    std::optional<std::string> will_topic;
    std::optional<std::string> will_message;
    std::optional<std::uint8_t> will_qos;
    bool will_retain = false;
};

struct SandboxProfileInit {
    std::string username;
    std::optional<std::string> profile_root;
    std::optional<std::string> client_id;
    bool force = false;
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

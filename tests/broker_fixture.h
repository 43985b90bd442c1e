#pragma once
// A real mosquitto broker on a loopback port, its peers, and sandbox profiles on disk, for the MQTT tests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "test_support.h"

using namespace std::chrono_literals;

// A process started in the background with its output in a file; killed and reaped at the end.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& output_path);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status (128 + signal when killed), or nothing if it still runs after `timeout`.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    void kill();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct BrokerUser {
    std::string name;
    std::string password;
};

// The user our client logs in as, and a second one for the mosquitto_pub/mosquitto_sub peers.
inline const BrokerUser SANDBOX_USER{"alice", "tok-3f9a1c"};
inline const BrokerUser PEER_USER{"peer", "peer-pass"};

// Who may subscribe to what. `own_namespace`: SANDBOX_USER may publish and subscribe under
// sandbox/<name>/ only, and the broker refuses every other subscription with SUBACK code 0x80.
enum class BrokerAccess { open, own_namespace };

// Writes mosquitto.conf (listener on 127.0.0.1:port, passwords required, everything logged to
// broker.log) and its password file into `dir`, with `extra` (whole lines) at the end; returns the
// configuration's path.
std::string write_broker_config(const std::string& dir, std::uint16_t port, BrokerAccess access = BrokerAccess::open,
                                const std::string& extra = "");

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_loopback_port();

class Broker {
public:
    Broker();
    ~Broker();

    std::uint16_t port() const { return port_; }
    std::string log() const;
    // Waits, bounded, until the broker's log holds `text`.
    bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 5s) const;
    // The peer tool (mosquitto_pub or mosquitto_sub) logged in as PEER_USER, followed by `args`.
    std::vector<std::string> peer(std::string_view tool, const std::vector<std::string>& args) const;
    void kill();

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::optional<ChildProcess> process_;
};

// Writes <root>/<user>/profile.toml and credentials.toml as `sandbox profile init` lays them out.
void write_sandbox_profile(const std::string& root, const std::string& user, const std::string& client_id,
                           const std::string& token);

#pragma once
// A scripted MQTT peer on a loopback port: it plays the broker, byte for byte as a test writes it, on a
// thread of its own, including the faults a real broker never shows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "test_support.h"

inline const std::string CONNACK_OK("\x20\x02\x00\x00", 4);

// One accepted connection, as the peer sees it.
class PeerLink {
public:
    explicit PeerLink(int fd) : fd_(fd) {}

    int fd() const { return fd_; }
    // One whole packet from the client; "" once it has closed or after 10 s of silence.
    std::string read_packet();
    // True when the client sends nothing for `quiet`.
    bool silent_for(std::chrono::milliseconds quiet);
    // Segments with data that came in so far: the client's writes, unless the kernel merged some.
    std::uint32_t data_segments_in() const;
    // Each send goes out at once, not held back until the client's TCP acknowledges the one before.
    void send_without_delay();
    // False once the client no longer takes bytes.
    bool send(std::string_view bytes);

private:
    bool read_bytes(std::string& into, std::size_t count);

    int fd_;
};

// Accepts one connection and plays `script` on it on its own thread, then closes it. Listens on a free
// port, or on `port` where the test needs a fixed one.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(PeerLink&)> script, int receive_buffer = 0, unsigned short port = 0);
    ~ScriptedPeer() { thread_.join(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return listener_.port(); }

private:
    LoopbackSocket listener_;
    std::thread thread_;
};

// Reads the CONNECT, accepts it, reads the SUBSCRIBE and acknowledges it.
void accept_subscription(PeerLink& link);

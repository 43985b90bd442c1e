/*
 * Starts the Python relay as a child process on a free loopback port and returns from the
 * constructor only once its output contains "listening", so callers can connect at once; after
 * three failed attempts it throws.
 */
#include "ws_fixture.h"

#include <stdexcept>
#include <thread>

WsRelay::WsRelay(std::uint16_t broker_port, const std::string& cert_file, const std::string& key_file) {
    // Another process may take the free port first; a fresh one is tried then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_loopback_port();
        std::vector<std::string> argv{"/usr/bin/python3", std::string(ZARVO_SOURCE_DIR) + "/tests/fixtures/ws_relay.py",
                                      std::to_string(port_), std::to_string(broker_port)};
        if (!cert_file.empty()) {
            argv.push_back(cert_file);
            argv.push_back(key_file);
        }
        const std::string output = dir_ / "relay.out";
        process_.emplace(argv, output);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The wait doubles as the 20 ms polling pause, and a true result ends the loop early
        // instead of using up the ten seconds.
        while (std::chrono::steady_clock::now() < deadline && !process_->wait_for(20ms)) {
            if (read_file_bytes(output).find("listening") != std::string::npos) return;
        }
        process_.reset();
    }
    throw std::runtime_error("the WebSocket relay did not start");
}

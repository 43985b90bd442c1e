#pragma once
// Code run in a forked child inside fresh mount and network namespaces, where the only interface is
// loopback and one host name is served, slowly, by a name server on 127.0.0.1:53. Needs root.

#include <chrono>
#include <functional>
#include <string>

struct SlowNameServer {
    std::string host;                   // answered with 127.0.0.1; every other question gets no address
    std::chrono::milliseconds delay{};  // from the first question to any answer
};

// Runs `body` in the child and returns what it returned, followed by "\nanswered: <n>", the number of
// questions the name server answered. An error text instead when the namespaces cannot be made.
std::string run_with_slow_name_server(const SlowNameServer& server, const std::function<std::string()>& body);

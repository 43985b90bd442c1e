#pragma once
// Opening TCP connections within a deadline: shared by the doctor's reachability test and the MQTT client.

#include <chrono>
#include <memory>
#include <netdb.h>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zarvo {

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// Looks up `host` for TCP with a numeric `port`. The list is never empty; the error is the
// resolver's own text (the operating-system error for EAI_SYSTEM).
Result<AddressList, std::string> resolve_tcp(const std::string& host, const std::string& port);

struct ConnectFailure {
    bool timed_out = false;  // the deadline passed first
    int os_error = 0;        // otherwise, what refused or failed
};

// A non-blocking connection to `address`, established before `deadline` or not at all.
Result<UniqueFd, ConnectFailure> connect_before(const addrinfo& address,
                                                std::chrono::steady_clock::time_point deadline);

// Milliseconds left until `deadline` for poll(2), rounded up and never negative.
int poll_timeout_ms(std::chrono::steady_clock::time_point deadline);

}  // namespace zarvo

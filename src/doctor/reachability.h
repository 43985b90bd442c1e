#pragma once
// The TCP reachability test of the broker's MQTT listener.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "doctor/doctor_report.h"
#include "base/result.h"

// Whole milliseconds, as given on the command line; any count fits.
using ConnectTimeout = std::chrono::duration<std::uint64_t, std::milli>;

// "0ns", "<t>ms" below a second, else whole seconds with up to three decimals and "s".
std::string timeout_text(ConnectTimeout timeout);

// The host to test: the wildcard listen addresses stand for the local machine.
std::string target_host(const std::string& configured_host);

// Resolves "<host>:<port>" (split at its last ':') and opens and closes one TCP connection
// to the first address, waiting at most `timeout`.
DoctorCheck check_reachability(const std::string& address_text, ConnectTimeout timeout);

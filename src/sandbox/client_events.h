#pragma once
// How the exchanges read the MQTT library: a client made from options, and the one place a lost connection
// becomes the application's error.

#include <cstddef>

#include "base/result.h"
#include "mqtt/client.h"
#include "sandbox/exchange_error.h"

namespace zarvo {

// Every event pulled passes here: a lost connection is the exchange's error.
Result<void, ExchangeError> still_connected(const zarvo::mqtt::Event& event);

// An exchange that ended without a lost connection, which only a disconnect asked for does: what it waited
// for is not complete all the same.
ExchangeError ended_early();

Result<zarvo::mqtt::Client, ExchangeError> client_for(const zarvo::mqtt::Options& options,
                                                      std::size_t queue_capacity = zarvo::mqtt::REQUEST_QUEUE_CAPACITY);

}  // namespace zarvo

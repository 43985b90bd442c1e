#pragma once
// What the library's tests and fuzz targets reach beyond the public headers: a client over a link they
// make themselves (a socket pair, a scripted peer, a slow link).

#include <cstddef>

#include "link.h"
#include "mqtt/client.h"

namespace zarvo::mqtt {

struct ClientTesting {
    // As Client::create, with `open` making the link on the first pull instead of open_tcp_link.
    static Result<Client, Error> create(const Options& options, std::size_t queue_capacity, LinkOpener open);
};

}  // namespace zarvo::mqtt

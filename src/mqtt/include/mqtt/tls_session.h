#pragma once
// TLS sessions kept from one connection for the next of the same process: a later connection to the same
// broker, with the same authorities, resumes instead of making a full handshake. The certificate check
// still runs on every connection.

#include <cstddef>
#include <memory>

namespace zarvo::mqtt {

class TlsSessionCache {
public:
    TlsSessionCache();
    ~TlsSessionCache();
    TlsSessionCache(const TlsSessionCache&) = delete;
    TlsSessionCache& operator=(const TlsSessionCache&) = delete;

    // Verified handshakes made with this cache, and how many of them resumed a kept session.
    std::size_t handshakes() const { return handshakes_; }
    std::size_t resumed() const { return resumed_; }

private:
    friend class TlsLink;
    // The one session kept, and the peer and trust it belongs to; only ever made once TLS is loaded.
    struct Kept;
    std::unique_ptr<Kept> kept_;
    std::size_t handshakes_ = 0;
    std::size_t resumed_ = 0;
};

}  // namespace zarvo::mqtt

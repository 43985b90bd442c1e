#pragma once
// TLS peers for the transport tests: certificates made at test time with the openssl command,
// mosquitto with a TLS listener, and plain TCP peers that do not speak TLS.

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "broker_fixture.h"

// The name the trusted server certificates are made for (plus IP 127.0.0.1).
inline constexpr const char* TLS_HOST = "broker.test";

// PEM files in a folder that lives as long as the test binary. Nothing here outlives a day.
struct TlsCertificates {
    std::string ca;              // the authority the tests trust
    std::string other_ca;        // an unrelated authority
    std::string server_cert;     // TLS_HOST, signed by `ca`
    std::string server_key;
    std::string stranger_cert;   // TLS_HOST, signed by `other_ca`
    std::string stranger_key;
    std::string elsewhere_cert;  // "elsewhere.test", signed by `ca`
    std::string elsewhere_key;
    std::string dir;
};

// Made on first use, once per test binary.
const TlsCertificates& tls_certificates();

struct ServerCertificate {
    std::string cert;
    std::string key;
};

// A certificate for `host` alone, signed by `ca` or, when not `trusted`, by `other_ca`; made in the
// same folder on each call.
ServerCertificate server_certificate(const std::string& host, bool trusted);

// mosquitto with one TLS listener on a free loopback port, anonymous clients allowed.
class TlsBroker {
public:
    TlsBroker(const std::string& cert_file, const std::string& key_file);
    std::uint16_t port() const { return port_; }
    std::string log() const;

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::optional<ChildProcess> process_;
};

// A TCP peer that speaks no TLS: accepts one connection, reads what the client sends first, then
// answers `reply` and waits for the client to close, or closes at once when `reply` is empty.
class PlainPeer {
public:
    explicit PlainPeer(std::string reply);
    ~PlainPeer();
    std::uint16_t port() const { return socket_.port(); }

private:
    LoopbackSocket socket_{LoopbackSocket::Listen::yes};
    std::thread thread_;
};

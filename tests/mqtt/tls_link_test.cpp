// The TLS transport against real peers: mosquitto with a TLS listener and plain TCP listeners.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "mqtt/client.h"
#include "mqtt/packet.h"
#include "mqtt/tls_link.h"
#include "base/tcp_connect.h"
#include "tls_fixture.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;

using Clock = std::chrono::steady_clock;

Result<TlsLink, Error> tls_to(std::uint16_t port, const TlsSettings& settings, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    auto addresses = resolve_tcp("127.0.0.1", std::to_string(port));
    if (!addresses) return unexpected(Error{LookupFailed{addresses.error()}});
    auto socket = connect_before(*addresses->get(), deadline);
    if (!socket) return unexpected(Error{IoFailed{socket.error().os_error, LinkPhase::BeforeConnAck}});
    return TlsLink::handshake(std::move(socket).value(), settings, deadline);
}

Error tls_failed(const tls::Fault& fault) { return Error{TlsFailed{fault}}; }

// What a failed send or receive says, for a failure's message.
std::string failure_text(const TlsFailure& failure) {
    if (failure.os_error == 0) return "TLS fault kind " + std::to_string(failure.fault.index());
    return "os error " + std::to_string(failure.os_error);
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // An existing value is overwritten, and leaving the scope removes the variable, so the next
    // case of a table starts without it.
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object. The tests pass string literals.
    const char* name_;
};

// Waits for the socket the way the link asked; false on timeout.
bool wait_for(const TlsLink& link, short events) {
    // An error or hangup on the socket also makes poll return 1, even though it was not asked for.
    // True therefore means "try again", and the next send or receive brings out the failure.
    pollfd target{link.fd(), events, 0};
    return ::poll(&target, 1, 5000) == 1;
}

// Sends `outbox` whole and reads `reply_size` bytes through the link, as the client's loop would:
// new output is appended while earlier bytes wait, so the buffer moves between attempts.
std::string exchange(TlsLink& link, std::string outbox, std::size_t reply_size) {
    // A send may take only part of the outbox. The accepted bytes are dropped from the front and
    // the loop offers the rest, so nothing is sent twice.
    while (!outbox.empty()) {
        auto sent = link.send(outbox);
        if (!sent) return failure_text(sent.error());
        outbox.erase(0, sent->bytes);
        // `wait` holds the poll events the link needs before it can go on. They are passed on as
        // given, because TLS may have to read before it can write.
        if (sent->wait) {
            std::string moved(outbox);  // a fresh allocation while the old one still exists
            outbox.swap(moved);
            if (!wait_for(link, sent->wait)) return "send timed out";
        }
    }
    std::string inbox;
    char buffer[64];
    // The reply may arrive in pieces, so reading goes on until at least `reply_size` bytes are
    // there. The result is not cut to that size: surplus bytes make the caller's comparison fail.
    while (inbox.size() < reply_size) {
        auto got = link.receive(buffer, sizeof buffer);
        if (!got) return failure_text(got.error());
        if (got->closed) return "closed";
        inbox.append(buffer, got->bytes);
        // Input the link already holds no longer makes the socket readable, so polling then could
        // run into the timeout with the reply at hand.
        if (got->wait && !link.has_buffered_input() && !wait_for(link, got->wait)) return "receive timed out";
    }
    return inbox;
}

// The client id set here is what the broker's log is searched for after the exchange.
std::string connect_packet() {
    std::string packet;
    Options options;
    options.client_id = "tls-link-test";
    encode_connect(packet, options);
    return packet;
}

// The length is given because the literal contains zero bytes: without it the string would end
// after the first two bytes.
const std::string CONNACK_ACCEPTED("\x20\x02\x00\x00", 4);

TEST(TlsLink, CarriesMqttToAVerifiedBroker) {
    const TlsCertificates& certs = tls_certificates();
    TlsBroker broker(certs.server_cert, certs.server_key);
    struct Case {
        std::string host;
        std::string ca_file;
        std::string cert_file_env;  // SSL_CERT_FILE: the system-store path
    };
    for (const Case& c : {Case{TLS_HOST, certs.ca, ""}, Case{"127.0.0.1", certs.ca, ""},
                          Case{TLS_HOST, "", certs.ca}}) {
        SCOPED_TRACE(c.host + " " + c.ca_file + " " + c.cert_file_env);
        std::optional<ScopedEnv> env;
        if (!c.cert_file_env.empty()) env.emplace("SSL_CERT_FILE", c.cert_file_env);
        auto link = tls_to(broker.port(), {c.host, c.ca_file});
        ASSERT_TRUE(link) << link.error().index();
        EXPECT_EQ(exchange(*link, connect_packet(), 4), CONNACK_ACCEPTED);
        link->shutdown();
    }
    EXPECT_NE(broker.log().find("tls-link-test"), std::string::npos);
}

TEST(TlsLink, CarriesLargePacketsThroughPartialWrites) {
    const TlsCertificates& certs = tls_certificates();
    TlsBroker broker(certs.server_cert, certs.server_key);
    const auto deadline = Clock::now() + 5s;
    auto addresses = resolve_tcp("127.0.0.1", std::to_string(broker.port()));
    ASSERT_TRUE(addresses);
    auto socket = connect_before(*addresses->get(), deadline);
    ASSERT_TRUE(socket);
    // A small send buffer makes the socket refuse part of each write.
    const int small = 4096;
    ::setsockopt(socket->get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto link = TlsLink::handshake(std::move(socket).value(), {TLS_HOST, certs.ca}, deadline);
    ASSERT_TRUE(link) << link.error().index();
    ASSERT_EQ(exchange(*link, connect_packet(), 4), CONNACK_ACCEPTED);
    std::string publish;
    encode_publish(publish, "big", std::string(1 << 20, 'x'), 7);
    EXPECT_EQ(exchange(*link, publish, 4), std::string("\x40\x02\x00\x07", 4));
}

TEST(TlsLink, RefusesPeersItCannotVerify) {
    const TlsCertificates& certs = tls_certificates();
    TlsBroker trusted(certs.server_cert, certs.server_key);
    TlsBroker stranger(certs.stranger_cert, certs.stranger_key);
    TlsBroker elsewhere(certs.elsewhere_cert, certs.elsewhere_key);
    const Error unknown_issuer = tls_failed(tls::CertificateRejected{20, "unable to get local issuer certificate"});
    // mosquitto sends its authority along with its certificate.
    const Error untrusted_root =
        tls_failed(tls::CertificateRejected{19, "self-signed certificate in certificate chain"});
    struct Case {
        const TlsBroker& broker;
        std::string host;
        std::string ca_file;
        std::string cert_file_env;
        Error expected;
    };
    for (const Case& c : {
             Case{stranger, TLS_HOST, certs.ca, "", unknown_issuer},
             Case{trusted, TLS_HOST, certs.other_ca, "", untrusted_root},
             Case{trusted, TLS_HOST, "", certs.other_ca, untrusted_root},
             Case{elsewhere, TLS_HOST, certs.ca, "", tls_failed(tls::HostMismatch{"broker.test"})},
             Case{trusted, "other.test", certs.ca, "", tls_failed(tls::HostMismatch{"other.test"})},
             Case{trusted, "127.0.0.2", certs.ca, "", tls_failed(tls::HostMismatch{"127.0.0.2"})},
             // A name, not the address 127.0.0.1 the certificate is for: a lookup reads it as 87.0.0.1.
             Case{trusted, "0127.0.0.1", certs.ca, "", tls_failed(tls::HostMismatch{"0127.0.0.1"})},
             Case{trusted, "::1", certs.ca, "", tls_failed(tls::HostMismatch{"::1"})},
         }) {
        SCOPED_TRACE(c.host + " " + c.ca_file + " " + c.cert_file_env);
        std::optional<ScopedEnv> env;
        if (!c.cert_file_env.empty()) env.emplace("SSL_CERT_FILE", c.cert_file_env);
        auto link = tls_to(c.broker.port(), {c.host, c.ca_file});
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error(), c.expected);
    }
    // None of them got as far as an MQTT session.
    EXPECT_EQ(trusted.log().find("New client connected"), std::string::npos);
}

TEST(TlsLink, ReportsUnusableTrustSettings) {
    const TlsCertificates& certs = tls_certificates();
    TempDir dir;
    write_file_bytes(dir / "empty.pem", "");
    struct Case {
        TlsSettings settings;
        Error expected;
    };
    for (const Case& c : {
             Case{{TLS_HOST, dir / "missing.pem"},
                  tls_failed(tls::CaFileUnusable{dir / "missing.pem", false, tls::FileOsError{ENOENT}})},
             Case{{TLS_HOST, dir / "empty.pem"},
                  tls_failed(tls::CaFileUnusable{dir / "empty.pem", false, tls::FileHasNoAuthority{}})},
             Case{{"", certs.ca}, tls_failed(tls::NoHostName{})},
         }) {
        PlainPeer peer("");
        auto link = tls_to(peer.port(), c.settings);
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error(), c.expected);
    }
}

// A CA file, named by the option or by SSL_CERT_FILE, is read only when it is a regular file: a FIFO
// without a writer, a directory or a device ends the attempt at once, before any connection is opened.
TEST(TlsTrust, AuthoritiesComeFromRegularFilesOnlyAndBeforeAnyConnection) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    write_file_bytes(dir / "huge.pem", "");
    std::filesystem::resize_file(dir / "huge.pem", MAX_CA_FILE_BYTES + 1);  // read within a bound, never whole
    LoopbackSocket listener(LoopbackSocket::Listen::yes);
    struct Case {
        std::string ca_file;
        std::string cert_file_env;
        Error expected;
    };
    const auto unusable = [](const std::string& path, bool from_env, tls::CaFileFault fault) {
        return tls_failed(tls::CaFileUnusable{path, from_env, std::move(fault)});
    };
    for (const Case& c : {
             Case{fifo, "", unusable(fifo, false, tls::FileNotRegular{})},
             Case{dir / "folder", "", unusable(dir / "folder", false, tls::FileNotRegular{})},
             Case{"/dev/null", "", unusable("/dev/null", false, tls::FileNotRegular{})},
             // The name as it is: the application shows it printable.
             Case{dir / "ca\x1b[2J.pem", "", unusable(dir / "ca\x1b[2J.pem", false, tls::FileOsError{ENOENT})},
             Case{dir / "huge.pem", "", unusable(dir / "huge.pem", false, tls::FileTooLarge{MAX_CA_FILE_BYTES})},
             Case{"", fifo, unusable(fifo, true, tls::FileNotRegular{})},
             Case{"", dir / "missing.pem", unusable(dir / "missing.pem", true, tls::FileOsError{ENOENT})},
         }) {
        SCOPED_TRACE(c.ca_file + " " + c.cert_file_env);
        std::optional<ScopedEnv> env;
        if (!c.cert_file_env.empty()) env.emplace("SSL_CERT_FILE", c.cert_file_env);
        Options options;
        options.client_id = "trust-test";
        options.host = "127.0.0.1";
        options.port = listener.port();
        options.tls = TlsSettings{TLS_HOST, c.ca_file};
        auto client = Client::create(options, REQUEST_QUEUE_CAPACITY);
        ASSERT_TRUE(client);
        const Event event = client->next_event(Clock::now() + 10s);
        ASSERT_TRUE(std::holds_alternative<ConnectionLost>(event));
        EXPECT_EQ(std::get<ConnectionLost>(event).error, c.expected);
    }
    pollfd pending{listener.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection reached the listener";
}

TEST(TlsLink, SilentListenerEndsInNetworkTimeout) {
    LoopbackSocket silent(LoopbackSocket::Listen::yes);  // the kernel completes the connect; nobody answers
    auto link = tls_to(silent.port(), {TLS_HOST, tls_certificates().ca}, 100ms);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), (Error{ConnectTimedOut{}}));
}

TEST(TlsLink, PlainTcpPeerGetsAHandshakeError) {
    struct Case {
        std::string reply;
        Error expected;
    };
    for (const Case& c : {
             Case{"HTTP/1.1 400 Bad Request\r\n\r\n", tls_failed(tls::HandshakeFailed{{0, "wrong version number"}})},
             // Closed without a word: the reason is empty, read as the peer closing.
             Case{"", tls_failed(tls::HandshakeFailed{})},
         }) {
        PlainPeer peer(c.reply);
        auto link = tls_to(peer.port(), {TLS_HOST, tls_certificates().ca});
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error(), c.expected);
    }
}

}  // namespace

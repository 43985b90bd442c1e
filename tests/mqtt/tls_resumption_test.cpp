// TLS session resumption against mosquitto's TLS listener: a later connection with the same cache resumes,
// one to another name or with other authorities makes a full handshake, and each is verified.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "mqtt/client.h"
#include "mqtt/tls_session.h"
#include "tls_fixture.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;

using Clock = std::chrono::steady_clock;

// One connection that publishes a QoS 1 message and waits for its PUBACK: "", or what went wrong, with the
// error of a lost connection in `lost`.
std::string publish_once(std::uint16_t port, const TlsSettings& tls, std::optional<Error>* lost_on = nullptr) {
    Options options;
    options.client_id = "resume-test";
    options.host = "127.0.0.1";
    options.port = port;
    options.tls = tls;
    auto client = Client::create(options);
    if (!client) return "create failed";
    if (!client->queue_publish("resume/t", "x", 1)) return "queue failed";
    for (;;) {
        const Event event = client->next_event(Clock::now() + 10s);
        if (const auto* lost = std::get_if<ConnectionLost>(&event)) {
            if (lost_on) *lost_on = lost->error;
            return "connection lost, error kind " + std::to_string(lost->error.index());
        }
        if (std::holds_alternative<PublishAcked>(event)) break;
        if (std::holds_alternative<TimedOut>(event)) return "timed out";
    }
    client->request_disconnect();
    return "";
}

TEST(TlsResumption, LaterConnectionsResumeOnlyWithTheSamePeerAndTrust) {
    const TlsCertificates& certs = tls_certificates();
    TlsBroker broker(certs.server_cert, certs.server_key);
    const auto cache = std::make_shared<TlsSessionCache>();
    const TlsSettings same{TLS_HOST, certs.ca, cache};

    ASSERT_EQ(publish_once(broker.port(), same), "");
    EXPECT_EQ(cache->handshakes(), 1u);
    EXPECT_EQ(cache->resumed(), 0u);
    for (int cycle = 2; cycle <= 3; ++cycle) {
        ASSERT_EQ(publish_once(broker.port(), same), "") << cycle;
    }
    EXPECT_EQ(cache->handshakes(), 3u);
    EXPECT_EQ(cache->resumed(), 2u);

    // The certificate carries both names, yet a session made for one is never offered to the other.
    ASSERT_EQ(publish_once(broker.port(), {"127.0.0.1", certs.ca, cache}), "");
    EXPECT_EQ(cache->resumed(), 2u);
    // Nor to a connection that trusts another CA file, even one with the same bytes; the next one with
    // that file resumes.
    const std::filesystem::path copy = std::filesystem::path(certs.dir) / "ca-copy-for-resumption.pem";
    std::filesystem::copy_file(certs.ca, copy, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(publish_once(broker.port(), {TLS_HOST, copy, cache}), "");
    EXPECT_EQ(cache->resumed(), 2u);
    ASSERT_EQ(publish_once(broker.port(), {TLS_HOST, copy, cache}), "");
    EXPECT_EQ(cache->resumed(), 3u);
    // An authority that does not sign the broker: the kept session is not offered, the check fails.
    std::optional<Error> lost;
    EXPECT_NE(publish_once(broker.port(), {TLS_HOST, certs.other_ca, cache}, &lost), "");
    ASSERT_TRUE(lost && std::holds_alternative<TlsFailed>(*lost));
    EXPECT_TRUE(std::holds_alternative<tls::CertificateRejected>(std::get<TlsFailed>(*lost).fault));
    EXPECT_EQ(cache->handshakes(), 6u);
    // Without a cache every connection is a full one, as before.
    ASSERT_EQ(publish_once(broker.port(), {TLS_HOST, certs.ca}), "");
}

// The system store's variables for one test, unset again at its end.
class TrustVariables {
public:
    TrustVariables() { clear(); }
    ~TrustVariables() { clear(); }
    TrustVariables(const TrustVariables&) = delete;
    TrustVariables& operator=(const TrustVariables&) = delete;

private:
    static void clear() {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
    }
};

// An empty SSL_CERT_DIR trusts no directory, an unset one the library's own: other authorities, so a
// session made under one is not offered under the other.
TEST(TlsResumption, TheSystemStoreTellsAnEmptyCertificateDirectoryFromAnUnsetOne) {
    const TlsCertificates& certs = tls_certificates();
    TlsBroker broker(certs.server_cert, certs.server_key);
    const auto cache = std::make_shared<TlsSessionCache>();
    const TlsSettings system_store{TLS_HOST, "", cache};
    const TrustVariables restore;
    ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);

    ASSERT_EQ(publish_once(broker.port(), system_store), "");
    ::setenv("SSL_CERT_DIR", "", 1);
    ASSERT_EQ(publish_once(broker.port(), system_store), "");
    EXPECT_EQ(cache->resumed(), 0u);
    ASSERT_EQ(publish_once(broker.port(), system_store), "");
    EXPECT_EQ(cache->resumed(), 1u);
    EXPECT_EQ(cache->handshakes(), 3u);
}

}  // namespace

// A subscriber over TLS against a scripted TLS broker: every message arrives exactly once, in order,
// whether the broker sends each as a record of its own or its records reach the client cut into pieces.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/exchange.h"
#include "sandbox/line_stream.h"
#include "sandbox/subscription.h"
#include "test_support.h"
#include "tls_fixture.h"

using namespace zarvo;

namespace {

using namespace std::string_literals;

constexpr int MESSAGES = 2000;

enum class Records { OnePerMessage, CutIntoPieces, ThenClose };

// Writes all of `bytes` to the socket, `piece` bytes at a time with a pause between pieces.
void send_in_pieces(int fd, const std::string& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t size = std::min(piece, bytes.size() - at);
        if (::send(fd, bytes.data() + at, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return;
        if (at % (piece * 64) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// "m<id>", built by appending: g++ 12 warns falsely about a literal plus a temporary string.
std::string payload_of(int id) {
    std::string payload = "m";
    payload.append(std::to_string(id));
    return payload;
}

std::string publish_packet(int id) {
    const std::string payload = payload_of(id);
    std::string packet = "\x32"s;
    packet.push_back(static_cast<char>(5 + payload.size()));
    packet.append("\x00\x01t"s);
    packet.push_back(static_cast<char>(id >> 8));
    packet.push_back(static_cast<char>(id & 0xFF));
    packet.append(payload);
    return packet;
}

// One TLS connection as a broker: CONNACK, SUBACK, then MESSAGES QoS 1 publishes; then it reads what the
// client answers until it closes.
class TlsScriptedBroker {
public:
    explicit TlsScriptedBroker(Records records) : records_(records) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        const auto& certs = tls_certificates();
        SSL_CTX_use_certificate_chain_file(ctx_, certs.server_cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, certs.server_key.c_str(), SSL_FILETYPE_PEM);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsScriptedBroker() {
        if (thread_.joinable()) thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return listener_.port(); }
    // The bytes the client sent after its SUBSCRIBE: waits until the connection has ended.
    const std::string& answers() {
        if (thread_.joinable()) thread_.join();
        return answers_;
    }

private:
    void serve() {
        pollfd target{listener_.fd(), POLLIN, 0};
        if (::poll(&target, 1, 10000) != 1) return;
        const int fd = ::accept(listener_.fd(), nullptr, nullptr);
        if (fd < 0) return;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) script(ssl, fd);
        SSL_free(ssl);
        ::close(fd);
    }

    // Reads one whole MQTT packet through TLS; "" once the client has gone.
    static std::string read_packet(SSL* ssl) {
        std::string packet(2, '\0');
        if (SSL_read(ssl, packet.data(), 2) != 2) return "";
        const std::size_t length = static_cast<unsigned char>(packet[1]);  // short packets only here
        packet.resize(2 + length);
        std::size_t got = 0;
        while (got < length) {
            const int rc = SSL_read(ssl, packet.data() + 2 + got, static_cast<int>(length - got));
            if (rc <= 0) return "";
            got += static_cast<std::size_t>(rc);
        }
        return packet;
    }

    void script(SSL* ssl, int fd) {
        if (read_packet(ssl).empty()) return;  // CONNECT
        SSL_write(ssl, "\x20\x02\x00\x00", 4);
        const std::string subscribe = read_packet(ssl);
        if (subscribe.size() < 4) return;
        std::string suback = "\x90\x03"s;
        suback.append(subscribe, 2, 2);
        suback.push_back('\x01');
        SSL_write(ssl, suback.data(), static_cast<int>(suback.size()));
        if (records_ != Records::CutIntoPieces) {
            for (int id = 1; id <= MESSAGES; ++id) {
                const std::string packet = publish_packet(id);
                SSL_write(ssl, packet.data(), static_cast<int>(packet.size()));
            }
        } else {
            // The records are made into memory, then go out in pieces of 7 bytes: no read of the client
            // ends on a record boundary but by chance.
            BIO* records = BIO_new(BIO_s_mem());
            SSL_set0_wbio(ssl, records);
            for (int id = 1; id <= MESSAGES; ++id) {
                const std::string packet = publish_packet(id);
                SSL_write(ssl, packet.data(), static_cast<int>(packet.size()));
            }
            char* data = nullptr;
            const long size = BIO_get_mem_data(records, &data);
            send_in_pieces(fd, std::string(data, static_cast<std::size_t>(size)), 7);
            BIO* socket_bio = BIO_new_socket(fd, BIO_NOCLOSE);
            SSL_set0_wbio(ssl, socket_bio);
        }
        if (records_ == Records::ThenClose) {
            // The end comes behind the last records, likely in the same read of the client. What the client
            // sends is drained until it closes: closing with it unread would reset the connection and drop
            // records still on their way.
            SSL_shutdown(ssl);
            ::shutdown(fd, SHUT_WR);
            char drained[4096];
            while (::recv(fd, drained, sizeof drained, 0) > 0) {
            }
            return;
        }
        char buffer[4096];
        for (int rc; (rc = SSL_read(ssl, buffer, sizeof buffer)) > 0;) answers_.append(buffer, static_cast<std::size_t>(rc));
    }

    Records records_;
    SSL_CTX* ctx_ = nullptr;
    LoopbackSocket listener_{LoopbackSocket::Listen::yes};
    std::string answers_;
    std::thread thread_;
};

class TlsRecords : public ::testing::TestWithParam<Records> {};

TEST_P(TlsRecords, EveryMessageArrivesOnceInOrder) {
    std::vector<std::string> payloads;
    std::string answers;
    {
        TlsScriptedBroker broker(GetParam());
        MqttOptions options;
        options.client_id = "tls-records";
        options.host = "127.0.0.1";
        options.port = broker.port();
        options.max_packet_size = SANDBOX_MAX_PACKET_SIZE;
        options.tls = TlsSettings{"127.0.0.1", tls_certificates().ca};
        const MessageSink keep = [&payloads](const Message& message) -> Result<void, ExchangeError> {
            payloads.emplace_back(message.payload);
            return {};
        };
        const bool closes = GetParam() == Records::ThenClose;
        // A broker that closes after its last message: every one is still handed over before the end.
        const auto received = subscribe(options, {.filter = "t", .count = MESSAGES + (closes ? 1 : 0), .sink = keep});
        if (closes) {
            ASSERT_FALSE(received);
            EXPECT_EQ(received.error().message(), "MQTT connection error: Mqtt state: Io error: connection closed by peer");
            ASSERT_EQ(payloads.size(), static_cast<std::size_t>(MESSAGES));
            return;
        }
        EXPECT_TRUE(received) << (received ? "" : received.error().message());
        answers = broker.answers();
    }
    ASSERT_EQ(payloads.size(), static_cast<std::size_t>(MESSAGES));
    for (int id = 1; id <= MESSAGES; ++id) EXPECT_EQ(payloads[id - 1], payload_of(id)) << id;
    // Each message acknowledged once, in order, then the DISCONNECT.
    std::string expected;
    for (int id = 1; id <= MESSAGES; ++id) {
        expected.append("\x40\x02"s);
        expected.push_back(static_cast<char>(id >> 8));
        expected.push_back(static_cast<char>(id & 0xFF));
    }
    EXPECT_EQ(answers, expected + "\xe0\x00"s);
}

INSTANTIATE_TEST_SUITE_P(Broker, TlsRecords, ::testing::Values(Records::OnePerMessage, Records::CutIntoPieces, Records::ThenClose),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Records::OnePerMessage: return "OneRecordPerMessage";
                                 case Records::CutIntoPieces: return "RecordsCutIntoPieces";
                                 case Records::ThenClose: return "RecordsThenTheEnd";
                             }
                             return "";
                         });

}  // namespace

#pragma once
// TLS over an already connected, non-blocking TCP socket, for the MQTT client.
//
// OpenSSL is loaded with dlopen the first time a link is made: commands that never ask for TLS
// neither load nor initialise it, and the program keeps linking the C runtime only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "mqtt/error.h"
#include "mqtt/options.h"
#include "mqtt/tls_session.h"

struct ssl_st;
struct ssl_ctx_st;

namespace zarvo::mqtt {

// CA files are read whole into memory; far above any bundle of authorities.
inline constexpr std::size_t MAX_CA_FILE_BYTES = 16 * 1024 * 1024;

// What a link trusts and whom it expects, made before any connection is opened: a CA file that cannot be
// used, or no host name to check, then leaves no connection behind.
class TlsContext {
public:
    // Loads the TLS library and the authorities: those of the CA file (a regular file only, read without
    // blocking), else the system's store (a SSL_CERT_FILE that is set must be a regular file).
    static Result<TlsContext, tls::Fault> prepare(const TlsSettings& settings);

    TlsContext(TlsContext&&) noexcept;
    TlsContext& operator=(TlsContext&&) noexcept;
    ~TlsContext();

    // Where the connection goes ("host:port"): a kept session is offered to the same peer only.
    void set_peer(std::string peer) { peer_ = std::move(peer); }

    struct CtxFree {
        void operator()(ssl_ctx_st* ctx) const;
    };
    using CtxHandle = std::unique_ptr<ssl_ctx_st, CtxFree>;

private:
    friend class TlsLink;
    TlsContext(CtxHandle ctx, std::string host, std::string trust, std::shared_ptr<TlsSessionCache> sessions);
    // What a kept session must match: the name checked, the peer and the authorities trusted.
    std::string session_key() const;

    CtxHandle ctx_;
    std::string host_;
    std::string trust_;
    std::string peer_;
    std::shared_ptr<TlsSessionCache> sessions_;
};

// What one send or receive did.
struct TlsIo {
    std::size_t bytes = 0;
    // POLLIN or POLLOUT when nothing could move now and the socket must become ready that way first.
    short wait = 0;
    // Receive only: the peer ended the TLS session; nothing more will arrive.
    bool closed = false;
};

// A send or receive that failed; the link is unusable afterwards.
struct TlsFailure {
    int os_error = 0;  // the socket failed with this errno
    tls::Fault fault;  // otherwise the library's
};

class TlsLink {
public:
    // Runs the handshake on `socket` and returns once the peer is verified, all before `deadline`.
    // The error is ConnectTimedOut, IoFailed or TlsFailed.
    // With `observe` set, the broker's certificate is reported once it has come, trusted or not, and the
    // version and cipher once the handshake succeeded.
    static Result<TlsLink, Error> handshake(UniqueFd socket, const TlsContext& context,
                                            std::chrono::steady_clock::time_point deadline,
                                            const StepObserver& observe = nullptr);
    // Prepares the context on a connected socket first.
    static Result<TlsLink, Error> handshake(UniqueFd socket, const TlsSettings& settings,
                                            std::chrono::steady_clock::time_point deadline);

    TlsLink(TlsLink&&) noexcept;
    TlsLink& operator=(TlsLink&&) noexcept;
    ~TlsLink();

    int fd() const { return socket_.get(); }

    // Writes a prefix of `data` without blocking. After a `wait`, the next call must start with the
    // same bytes (at least as many); the buffer itself may move.
    Result<TlsIo, TlsFailure> send(std::string_view data);
    // Reads what is ready into `buffer` without blocking.
    Result<TlsIo, TlsFailure> receive(char* buffer, std::size_t capacity);
    // Decrypted input held inside the library, which poll(2) cannot see: receive before polling.
    bool has_buffered_input() const;
    // Sends close_notify if the socket takes it at once; never waits for the peer's.
    void shutdown();

    // The owner of the library's per-connection state.
    struct SslFree {
        void operator()(ssl_st* ssl) const;
    };
    using SslHandle = std::unique_ptr<ssl_st, SslFree>;

private:
    TlsLink(UniqueFd socket, SslHandle ssl);
    // Keeps the connection's session for the next one, when it can be resumed.
    void keep_session();

    UniqueFd socket_;
    SslHandle ssl_;
    bool failed_ = false;
    // An end or failure met after a receive had taken bytes, reported by the next receive.
    bool closed_ = false;
    std::optional<TlsFailure> deferred_;
    // The last receive stopped because the socket had nothing more.
    bool drained_ = false;
    // Where the session is kept, and for whom. A TLS 1.3 broker sends its tickets after the handshake:
    // the session is taken again once the first data, the CONNACK, has arrived behind them.
    std::shared_ptr<TlsSessionCache> sessions_;
    std::string session_key_;
    bool session_taken_after_data_ = false;
};

}  // namespace zarvo::mqtt

#include "tls_link.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <optional>
#include <utility>
#include <poll.h>

#include "base/files.h"
#include "base/tcp_connect.h"
#include "mqtt/connection_steps.h"

namespace zarvo::mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

constexpr const char* LIBRARY_FILE = "libssl.so.3";
// The most decrypted input one receive hands over (see TlsLink::receive).
constexpr std::size_t HANDOVER_BYTES = 4096;

// Every OpenSSL function we call. They are only reached through these pointers, so nothing links
// against the library and nothing is paid for it before TLS is asked for.
// clang-format off
#define ZARVO_OPENSSL_FUNCTIONS(X) \
    X(TLS_client_method) \
    X(SSL_CTX_new) \
    X(SSL_CTX_free) \
    X(SSL_CTX_ctrl) \
    X(SSL_CTX_set_options) \
    X(SSL_CTX_set_verify) \
    X(SSL_CTX_get_cert_store) \
    X(SSL_CTX_set_default_verify_paths) \
    X(SSL_new) \
    X(SSL_free) \
    X(SSL_set_fd) \
    X(SSL_get0_param) \
    X(SSL_ctrl) \
    X(SSL_connect) \
    X(SSL_get_error) \
    X(SSL_get_verify_result) \
    X(SSL_get0_peer_certificate) \
    X(SSL_write) \
    X(SSL_read) \
    X(SSL_pending) \
    X(SSL_has_pending) \
    X(SSL_shutdown) \
    X(ERR_get_error) \
    X(ERR_clear_error) \
    X(ERR_reason_error_string) \
    X(ERR_error_string_n) \
    X(X509_verify_cert_error_string) \
    X(BIO_new_mem_buf) \
    X(BIO_free) \
    X(PEM_X509_INFO_read_bio) \
    X(X509_INFO_free) \
    X(X509_STORE_add_cert) \
    X(X509_STORE_add_crl) \
    X(OPENSSL_sk_num) \
    X(OPENSSL_sk_value) \
    X(OPENSSL_sk_free) \
    X(SSL_get1_session) \
    X(SSL_set_session) \
    X(SSL_SESSION_free) \
    X(SSL_session_reused) \
    X(SSL_SESSION_is_resumable) \
    X(X509_VERIFY_PARAM_set1_host) \
    X(X509_VERIFY_PARAM_set1_ip_asc)
// clang-format on

struct OpenSsl {
#define ZARVO_DECLARE(name) decltype(&::name) name = nullptr;
    ZARVO_OPENSSL_FUNCTIONS(ZARVO_DECLARE)
#undef ZARVO_DECLARE
};

// The library stays loaded for the rest of the process: it keeps global state until exit.
Result<OpenSsl, tls::Fault> load_openssl() {
    void* handle = ::dlopen(LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return unexpected(tls::Fault{tls::LibraryUnavailable{::dlerror()}});
    OpenSsl lib;
    bool complete = true;
#define ZARVO_RESOLVE(name)                                                     \
    if (complete) {                                                             \
        lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
        complete = lib.name != nullptr;                                         \
    }
    ZARVO_OPENSSL_FUNCTIONS(ZARVO_RESOLVE)
#undef ZARVO_RESOLVE
    if (!complete) return unexpected(tls::Fault{tls::LibraryUnavailable{::dlerror()}});
    return lib;
}

const Result<OpenSsl, tls::Fault>& openssl() {
    static const Result<OpenSsl, tls::Fault> loaded = load_openssl();
    return loaded;
}

// Only reached once a context or a link exists, so the library is loaded.
const OpenSsl& lib() { return *openssl(); }

// What a connection's observer is told of the handshake: looked up only when one is set, so a
// connection without one resolves no more of the library than before.
// clang-format off
#define ZARVO_OPENSSL_DETAILS(X) \
    X(SSL_get_version) \
    X(SSL_get_current_cipher) \
    X(SSL_CIPHER_get_name) \
    X(SSL_get_peer_cert_chain) \
    X(X509_get_subject_name) \
    X(X509_get_issuer_name) \
    X(X509_get0_notBefore) \
    X(X509_get0_notAfter) \
    X(X509_NAME_print_ex) \
    X(ASN1_TIME_print) \
    X(BIO_s_mem) \
    X(BIO_new) \
    X(BIO_ctrl)
// clang-format on

struct OpenSslDetails {
#define ZARVO_DECLARE(name) decltype(&::name) name = nullptr;
    ZARVO_OPENSSL_DETAILS(ZARVO_DECLARE)
#undef ZARVO_DECLARE
};

std::optional<OpenSslDetails> load_details() {
    // Already loaded by the context: this only finds it again.
    void* handle = ::dlopen(LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!handle) return std::nullopt;
    OpenSslDetails lib;
    bool complete = true;
#define ZARVO_RESOLVE(name)                                                     \
    if (complete) {                                                             \
        lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
        complete = lib.name != nullptr;                                         \
    }
    ZARVO_OPENSSL_DETAILS(ZARVO_RESOLVE)
#undef ZARVO_RESOLVE
    if (!complete) return std::nullopt;
    return lib;
}

// None when the library lacks one of them: the steps are then not reported, the connection goes on.
const OpenSslDetails* details() {
    static const std::optional<OpenSslDetails> loaded = load_details();
    return loaded ? &*loaded : nullptr;
}

using CtxHandle = TlsContext::CtxHandle;

// The oldest error the library queued, which names the cause; later ones name the callers.
TlsReason queued_reason() {
    const unsigned long code = lib().ERR_get_error();
    lib().ERR_clear_error();
    if (code == 0) return {};
    if (ERR_SYSTEM_ERROR(code)) return {ERR_GET_REASON(code), {}};
    if (const char* reason = lib().ERR_reason_error_string(code)) return {0, reason};
    char text[256];
    lib().ERR_error_string_n(code, text, sizeof text);
    return {0, text};
}

Unexpected<tls::Fault> setup_failed() { return unexpected(tls::Fault{tls::SetupFailed{queued_reason()}}); }

tls::Fault verify_fault(long result, const std::string& host) {
    if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        return tls::HostMismatch{host};
    }
    return tls::CertificateRejected{result, lib().X509_verify_cert_error_string(result)};
}

bool is_ip_address(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The file's bytes, when it is a regular file: opened without waiting for a FIFO's writer, read within a
// bound.
Result<std::string, tls::CaFileFault> read_regular_file(const std::string& path) {
    auto file = InputFile::open(path);
    if (!file) return unexpected(tls::CaFileFault{tls::FileOsError{file.error()}});
    if (!file->is_regular()) return unexpected(tls::CaFileFault{tls::FileNotRegular{}});
    auto content = file->read_all(MAX_CA_FILE_BYTES);
    if (!content && content.error().os_error != 0) {
        return unexpected(tls::CaFileFault{tls::FileOsError{content.error().os_error}});
    }
    if (!content) return unexpected(tls::CaFileFault{tls::FileTooLarge{MAX_CA_FILE_BYTES}});
    return std::move(content).value();
}

Unexpected<tls::CaFileFault> refused_file() { return unexpected(tls::CaFileFault{tls::FileRefused{queued_reason()}}); }

// The certificates and CRLs of PEM text into the context's store, as the library loads a CA file itself.
Result<void, tls::CaFileFault> add_authorities(SSL_CTX* ctx, const std::string& pem) {
    const OpenSsl& ssl = lib();
    BIO* source = ssl.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!source) return refused_file();
    // An empty passphrase: an encrypted key in the file must not make the library ask for one.
    auto* infos = ssl.PEM_X509_INFO_read_bio(source, nullptr, nullptr, const_cast<char*>(""));
    ssl.BIO_free(source);
    if (!infos) return refused_file();
    auto* stack = reinterpret_cast<OPENSSL_STACK*>(infos);
    X509_STORE* store = ssl.SSL_CTX_get_cert_store(ctx);
    int count = 0;
    bool failed = false;
    for (int i = 0; i < ssl.OPENSSL_sk_num(stack); ++i) {
        auto* info = static_cast<X509_INFO*>(ssl.OPENSSL_sk_value(stack, i));
        if (!failed && info->x509) {
            failed = ssl.X509_STORE_add_cert(store, info->x509) != 1;
            ++count;
        }
        if (!failed && info->crl) {
            failed = ssl.X509_STORE_add_crl(store, info->crl) != 1;
            ++count;
        }
        ssl.X509_INFO_free(info);
    }
    ssl.OPENSSL_sk_free(stack);
    if (failed) return refused_file();
    if (count == 0) return unexpected(tls::CaFileFault{tls::FileHasNoAuthority{}});
    return {};
}

// The file's text once it is in the store.
Result<std::string, tls::CaFileFault> load_ca_file(SSL_CTX* ctx, const std::string& path) {
    ZARVO_TRY_ASSIGN(pem, read_regular_file(path));
    ZARVO_TRY(add_authorities(ctx, pem));
    return pem;
}

// An environment variable as one field of a key: a set one, even empty, reads apart from an unset one,
// which the library replaces with its built-in location.
std::string variable_field(const char* name) {
    const char* value = std::getenv(name);
    return value ? "=" + std::string(value) : std::string("-");
}

// What the system store is made of, as far as this process can change it. The fields never hold a NUL,
// so the separators keep any two settings apart.
std::string system_trust() {
    return "system\0"s + variable_field("SSL_CERT_FILE") + '\0' + variable_field("SSL_CERT_DIR");
}

struct Prepared {
    CtxHandle ctx;
    std::string trust;  // the authorities it trusts, to match kept sessions against
};

// The library opens SSL_CERT_FILE itself, blocking on a FIFO: it is checked first, and named when unusable.
Result<void, tls::Fault> check_cert_file_variable() {
    const char* named = std::getenv("SSL_CERT_FILE");
    if (!named) return {};
    const auto unusable = [named](tls::CaFileFault fault) {
        return unexpected(tls::Fault{tls::CaFileUnusable{named, true, std::move(fault)}});
    };
    auto file = InputFile::open(named);
    if (!file) return unusable(tls::FileOsError{file.error()});
    if (!file->is_regular()) return unusable(tls::FileNotRegular{});
    return {};
}

Result<Prepared, tls::Fault> new_context(const TlsSettings& settings) {
    const OpenSsl& ssl = lib();
    CtxHandle ctx(ssl.SSL_CTX_new(ssl.TLS_client_method()));
    if (!ctx) return setup_failed();
    ssl.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // The client's output buffer grows between attempts, and partial writes let it keep polling.
    ssl.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                     nullptr);
    // One read(2) takes in every record that has arrived, up to the library's default buffer of a little
    // over one full record: a broker sends each small message as a record of its own, and without
    // read-ahead every one cost two reads and a poll. A larger buffer saved no calls in a flood.
    ssl.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    // MQTT frames its own packets, so a close without close_notify reads as the end of the stream,
    // as it does over plain TCP. During the handshake it stays an error.
    ssl.SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    ssl.SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!settings.ca_file.empty()) {
        auto loaded = load_ca_file(ctx.get(), settings.ca_file);
        if (!loaded) {
            return unexpected(tls::Fault{tls::CaFileUnusable{settings.ca_file, false, std::move(loaded).error()}});
        }
        return Prepared{std::move(ctx), "file\0"s + settings.ca_file + '\0' + *loaded};
    }
    ZARVO_TRY(check_cert_file_variable());
    if (ssl.SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return unexpected(tls::Fault{tls::SystemTrustFailed{queued_reason()}});
    }
    return Prepared{std::move(ctx), system_trust()};
}

Result<TlsLink::SslHandle, tls::Fault> new_connection(int fd, const TlsContext::CtxHandle& ctx,
                                                      const std::string& host) {
    const OpenSsl& ssl = lib();
    TlsLink::SslHandle connection(ssl.SSL_new(ctx.get()));
    if (!connection || ssl.SSL_set_fd(connection.get(), fd) != 1) {
        return setup_failed();
    }
    // One rule decides whether the host is an address, for the check and for the name sent. The library's
    // own guess takes "0127.0.0.1" for 127.0.0.1, where the connection goes to 87.0.0.1.
    X509_VERIFY_PARAM* check = ssl.SSL_get0_param(connection.get());
    if (is_ip_address(host)) {
        if (ssl.X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) != 1) {
            return setup_failed();
        }
    } else if (ssl.X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0) != 1 ||
               ssl.SSL_ctrl(connection.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                            const_cast<char*>(host.c_str())) != 1) {
        return setup_failed();
    }
    return connection;
}

tls::Fault handshake_fault(SSL* connection, int rc, const std::string& host) {
    const OpenSsl& ssl = lib();
    const int kind = ssl.SSL_get_error(connection, rc);
    const long verified = ssl.SSL_get_verify_result(connection);
    if (verified != X509_V_OK) {
        ssl.ERR_clear_error();
        return verify_fault(verified, host);
    }
    // A peer that is no TLS server often just drops the connection: say that it happened in the handshake.
    if (kind == SSL_ERROR_SYSCALL && errno != 0) {
        const int code = errno;
        ssl.ERR_clear_error();
        return tls::HandshakeFailed{{code, {}}};
    }
    // A close without a word from the library reads as the peer closing.
    if (kind == SSL_ERROR_ZERO_RETURN) return tls::HandshakeFailed{};
    return tls::HandshakeFailed{queued_reason()};
}

// What `print` wrote into a memory BIO.
template <typename Print>
std::string printed(const OpenSslDetails& with, Print print) {
    BIO* out = with.BIO_new(with.BIO_s_mem());
    if (!out) return {};
    print(out);
    char* data = nullptr;
    const long size = with.BIO_ctrl(out, BIO_CTRL_INFO, 0, reinterpret_cast<char*>(&data));
    std::string text = data && size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    lib().BIO_free(out);
    return text;
}

std::string name_text(const OpenSslDetails& with, const X509_NAME* name) {
    // RFC 2253 with UTF-8 left as it is; control characters come escaped by the library.
    constexpr unsigned long form = XN_FLAG_RFC2253 & ~static_cast<unsigned long>(ASN1_STRFLGS_ESC_MSB);
    return printed(with, [&](BIO* out) { with.X509_NAME_print_ex(out, name, 0, form); });
}

std::string time_text(const OpenSslDetails& with, const ASN1_TIME* time) {
    return printed(with, [&](BIO* out) { with.ASN1_TIME_print(out, time); });
}

// The certificate the broker sent, before or after it was checked: a chain that failed the check leaves
// only its first certificate, the broker's own.
void report_certificate(SSL* connection, const std::string& host, const StepObserver& observe) {
    const OpenSslDetails* with = details();
    if (!with) return;
    const X509* certificate = lib().SSL_get0_peer_certificate(connection);
    if (!certificate) {
        const auto* chain = reinterpret_cast<const OPENSSL_STACK*>(with->SSL_get_peer_cert_chain(connection));
        if (chain && lib().OPENSSL_sk_num(chain) > 0) {
            certificate = static_cast<const X509*>(lib().OPENSSL_sk_value(chain, 0));
        }
    }
    if (!certificate) return;
    observe(ConnectionStep{PeerCertificate{name_text(*with, with->X509_get_subject_name(certificate)),
                                           name_text(*with, with->X509_get_issuer_name(certificate)),
                                           time_text(*with, with->X509_get0_notBefore(certificate)),
                                           time_text(*with, with->X509_get0_notAfter(certificate)), host}});
    lib().ERR_clear_error();
}

void report_established(SSL* connection, const StepObserver& observe) {
    const OpenSslDetails* with = details();
    if (!with) return;
    const char* version = with->SSL_get_version(connection);
    const SSL_CIPHER* cipher = with->SSL_get_current_cipher(connection);
    const char* cipher_name = cipher ? with->SSL_CIPHER_get_name(cipher) : nullptr;
    observe(ConnectionStep{TlsEstablished{version ? version : "", cipher_name ? cipher_name : "",
                                          lib().SSL_session_reused(connection) == 1}});
}

// Waits until the socket is ready the way `events` asks; false when `deadline` passed first.
Result<bool, int> wait_before(int fd, short events, Clock::time_point deadline) {
    pollfd target{fd, events, 0};
    const int ready = ::poll(&target, 1, poll_timeout_ms(deadline));
    if (ready < 0 && errno != EINTR) return unexpected(errno);
    return Clock::now() < deadline;
}

// What a read or write that moved nothing means; `failed` is set once the connection is unusable. Inlined
// for memory, not for correctness: it runs once a subscriber catches up with the socket, which no traced
// run does (valgrind is slower than any broker), so as a function of its own it sits apart from the rest
// of a subscriber's code, and a TLS subscriber mapped about 140 KiB more (bench/run.sh --only tls-subscribe).
[[gnu::always_inline]] inline Result<TlsIo, TlsFailure> outcome(SSL* ssl, int rc, bool& failed) {
    switch (lib().SSL_get_error(ssl, rc)) {
        case SSL_ERROR_WANT_READ: return TlsIo{0, POLLIN};
        case SSL_ERROR_WANT_WRITE: return TlsIo{0, POLLOUT};
        case SSL_ERROR_ZERO_RETURN: return TlsIo{0, 0, true};
        case SSL_ERROR_SYSCALL:
            failed = true;
            if (errno != 0) return unexpected(TlsFailure{errno, {}});
            [[fallthrough]];
        default: failed = true; return unexpected(TlsFailure{0, tls::StreamFailed{queued_reason()}});
    }
}

}  // namespace

void TlsLink::SslFree::operator()(ssl_st* ssl) const { lib().SSL_free(ssl); }

TlsLink::TlsLink(UniqueFd socket, SslHandle ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {}
TlsLink::TlsLink(TlsLink&&) noexcept = default;
TlsLink& TlsLink::operator=(TlsLink&&) noexcept = default;
// The SSL object goes first: member order frees it before the socket closes.
TlsLink::~TlsLink() = default;

void TlsContext::CtxFree::operator()(ssl_ctx_st* ctx) const { lib().SSL_CTX_free(ctx); }

struct TlsSessionCache::Kept {
    std::string key;
    SSL_SESSION* session;

    Kept(std::string key_, SSL_SESSION* session_) : key(std::move(key_)), session(session_) {}
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    Kept(Kept&&) = delete;
    Kept& operator=(Kept&&) = delete;
    ~Kept() { lib().SSL_SESSION_free(session); }
};

TlsSessionCache::TlsSessionCache() = default;
TlsSessionCache::~TlsSessionCache() = default;

TlsContext::TlsContext(CtxHandle ctx, std::string host, std::string trust, std::shared_ptr<TlsSessionCache> sessions)
    : ctx_(std::move(ctx)), host_(std::move(host)), trust_(std::move(trust)), sessions_(std::move(sessions)) {}

std::string TlsContext::session_key() const { return host_ + '\0' + peer_ + '\0' + trust_; }
TlsContext::TlsContext(TlsContext&&) noexcept = default;
TlsContext& TlsContext::operator=(TlsContext&&) noexcept = default;
TlsContext::~TlsContext() = default;

Result<TlsContext, tls::Fault> TlsContext::prepare(const TlsSettings& settings) {
    // An empty name would switch the host check off.
    if (settings.host.empty() || settings.host.find('\0') != std::string::npos) {
        return unexpected(tls::Fault{tls::NoHostName{}});
    }
    if (!openssl()) return unexpected(openssl().error());
    lib().ERR_clear_error();
    ZARVO_TRY_ASSIGN(prepared, new_context(settings));
    return TlsContext(std::move(prepared.ctx), settings.host, std::move(prepared.trust), settings.sessions);
}

Result<TlsLink, Error> TlsLink::handshake(UniqueFd socket, const TlsSettings& settings, Clock::time_point deadline) {
    auto context = TlsContext::prepare(settings);
    if (!context) return unexpected(Error{TlsFailed{std::move(context).error()}});
    return handshake(std::move(socket), *context, deadline);
}

Result<TlsLink, Error> TlsLink::handshake(UniqueFd socket, const TlsContext& context, Clock::time_point deadline,
                                          const StepObserver& observe) {
    const OpenSsl& ssl = lib();
    ssl.ERR_clear_error();
    auto connection = new_connection(socket.get(), context.ctx_, context.host_);
    if (!connection) return unexpected(Error{TlsFailed{std::move(connection).error()}});
    TlsSessionCache* const sessions = context.sessions_.get();
    const std::string key = sessions ? context.session_key() : std::string();
    if (sessions && sessions->kept_) {
        // Only to the peer, the name and the authorities it was made with; any other gets a full handshake.
        if (sessions->kept_->key == key) {
            (void)ssl.SSL_set_session(connection->get(), sessions->kept_->session);
        }
        // Offered once at most: a session that does not lead to a verified connection is dropped.
        sessions->kept_.reset();
    }
    for (;;) {
        ssl.ERR_clear_error();
        errno = 0;
        const int rc = ssl.SSL_connect(connection->get());
        if (rc == 1) break;
        const int kind = ssl.SSL_get_error(connection->get(), rc);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
            tls::Fault fault = handshake_fault(connection->get(), rc, context.host_);
            if (observe) report_certificate(connection->get(), context.host_, observe);
            return unexpected(Error{TlsFailed{std::move(fault)}});
        }
        auto in_time = wait_before(socket.get(), kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (!in_time) return unexpected(Error{IoFailed{in_time.error(), LinkPhase::BeforeConnAck}});
        if (!*in_time) return unexpected(Error{ConnectTimedOut{}});
    }
    // Verification failures end the handshake, but the MQTT password goes out only past this point.
    const long verified = ssl.SSL_get_verify_result(connection->get());
    if (observe) report_certificate(connection->get(), context.host_, observe);
    if (!ssl.SSL_get0_peer_certificate(connection->get()) || verified != X509_V_OK) {
        return unexpected(Error{TlsFailed{verify_fault(verified, context.host_)}});
    }
    if (observe) report_established(connection->get(), observe);
    TlsLink link(std::move(socket), std::move(connection).value());
    if (sessions) {
        ++sessions->handshakes_;
        if (ssl.SSL_session_reused(link.ssl_.get()) == 1) ++sessions->resumed_;
        link.sessions_ = context.sessions_;
        link.session_key_ = key;
        // TLS 1.2 has its session now; TLS 1.3 once its tickets have come.
        link.keep_session();
    }
    return link;
}

void TlsLink::keep_session() {
    SSL_SESSION* session = lib().SSL_get1_session(ssl_.get());
    if (!session) return;
    if (lib().SSL_SESSION_is_resumable(session) != 1) {
        lib().SSL_SESSION_free(session);
        return;
    }
    sessions_->kept_ = std::make_unique<TlsSessionCache::Kept>(session_key_, session);
}

Result<TlsIo, TlsFailure> TlsLink::send(std::string_view data) {
    if (failed_) return unexpected(TlsFailure{0, tls::AlreadyFailed{}});
    if (data.empty()) return TlsIo{};
    lib().ERR_clear_error();
    errno = 0;
    const int size = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    const int rc = lib().SSL_write(ssl_.get(), data.data(), size);
    if (rc > 0) return TlsIo{static_cast<std::size_t>(rc)};
    return outcome(ssl_.get(), rc, failed_);
}

// Decrypts record after record until `buffer` is full, a page of it is, or nothing more has arrived: the
// caller then decodes every packet of them and, while the library still holds input (has_buffered_input),
// reads again without waiting. One page at a time, a subscriber's receive buffer touches a page or two, not
// a read-ahead buffer's worth, and a read(2) takes in as much as before. An end or failure met after some
// bytes is reported by the next call, so those bytes are not lost.
Result<TlsIo, TlsFailure> TlsLink::receive(char* buffer, std::size_t capacity) {
    if (deferred_) return unexpected(*std::exchange(deferred_, std::nullopt));
    if (closed_) return TlsIo{0, 0, true};
    if (failed_) return unexpected(TlsFailure{0, tls::AlreadyFailed{}});
    capacity = std::min(capacity, HANDOVER_BYTES);
    std::size_t taken = 0;
    drained_ = false;
    while (taken < capacity) {
        lib().ERR_clear_error();
        errno = 0;
        const int room = static_cast<int>(std::min<std::size_t>(capacity - taken, INT_MAX));
        const int rc = lib().SSL_read(ssl_.get(), buffer + taken, room);
        if (rc > 0) {
            taken += static_cast<std::size_t>(rc);
            // Nothing decrypted and no raw record left: another read would only ask the socket.
            if (lib().SSL_pending(ssl_.get()) == 0 && lib().SSL_has_pending(ssl_.get()) == 0) break;
            continue;
        }
        auto result = outcome(ssl_.get(), rc, failed_);
        if (taken == 0) return result;
        if (!result) {
            deferred_ = std::move(result).error();
        } else {
            closed_ = result->closed;
            drained_ = result->wait == POLLIN;
        }
        break;
    }
    if (sessions_ && !session_taken_after_data_) {
        session_taken_after_data_ = true;
        keep_session();
    }
    return TlsIo{taken};
}

// Raw bytes read ahead count only while they may hold a whole record: once a read found the socket
// empty, what is left is part of one, and polling the socket is what helps.
bool TlsLink::has_buffered_input() const {
    if (deferred_ || closed_) return true;
    if (failed_) return false;
    return lib().SSL_pending(ssl_.get()) > 0 || (!drained_ && lib().SSL_has_pending(ssl_.get()) == 1);
}

void TlsLink::shutdown() {
    if (failed_) return;  // the library forbids it after a fatal error
    lib().ERR_clear_error();
    (void)lib().SSL_shutdown(ssl_.get());
    lib().ERR_clear_error();
}

}  // namespace zarvo::mqtt

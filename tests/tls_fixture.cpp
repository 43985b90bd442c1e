/*
 * Sets up the far end of TLS connections for tests. The first call to tls_certificates runs
 * openssl to make two authorities and three server certificates in one folder; server_certificate
 * later adds more there, signed by the same authorities. TlsBroker writes a mosquitto
 * configuration around a given certificate and returns once the broker's log says it is running.
 * PlainPeer instead answers on a bare TCP socket from its own thread.
 */
#include "tls_fixture.h"

#include <csignal>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void openssl_command(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = run_process(argv);
    if (result.status != 0) throw std::runtime_error("openssl failed: " + result.err);
}

// EC keys: quick to make. Two days of validity is plenty for one test run.
void make_ca(const std::string& dir, const std::string& name) {
    // With -x509 the command yields a self-signed certificate instead of a request; -nodes leaves
    // the key unencrypted, so no passphrase is asked for.
    openssl_command({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2",
                     "-subj", "/CN=" + name});
}

void make_server(const std::string& dir, const std::string& name, const std::string& ca,
                 const std::string& alt_names) {
    const std::string base = dir + "/" + name;
    openssl_command({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name});
    // The request carries no alternative names; they enter the certificate at signing, through
    // this extension file.
    write_file_bytes(base + ".ext", "subjectAltName=" + alt_names +
                                        "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl_command({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
                     dir + "/" + ca + ".key", "-set_serial", "1", "-days", "2", "-extfile", base + ".ext", "-out",
                     base + ".pem"});
}

TlsCertificates make_certificates(const std::string& dir) {
    // Listing both lets a client match the certificate whether it connects by name or by address.
    const std::string host_names = std::string("DNS:") + TLS_HOST + ",IP:127.0.0.1";
    make_ca(dir, "ca");
    make_ca(dir, "other-ca");
    make_server(dir, "server", "ca", host_names);
    // Each of these two departs from "server" in one respect: "stranger" has the same names but
    // another authority, "elsewhere" the same authority but another name. A test can thus fail one
    // check at a time.
    make_server(dir, "stranger", "other-ca", host_names);
    make_server(dir, "elsewhere", "ca", "DNS:elsewhere.test");
    // The values follow the field order of TlsCertificates; as they are all strings, a swap would
    // still compile.
    return {dir + "/ca.pem",       dir + "/other-ca.pem",  dir + "/server.pem",
            dir + "/server.key",   dir + "/stranger.pem",  dir + "/stranger.key",
            dir + "/elsewhere.pem", dir + "/elsewhere.key", dir};
}

}  // namespace

const TlsCertificates& tls_certificates() {
    // Declared before the certificates because they are made inside it. If making them throws, the
    // next call tries again in the same folder.
    static TempDir dir;
    static const TlsCertificates certificates = make_certificates(dir.path());
    return certificates;
}

ServerCertificate server_certificate(const std::string& host, bool trusted) {
    const std::string& dir = tls_certificates().dir;
    // The suffix keeps the two variants for one host apart, while a repeated call overwrites its
    // earlier pair. A host called "ca" or "server" would overwrite the shared files.
    const std::string name = host + (trusted ? "" : ".stranger");
    make_server(dir, name, trusted ? "ca" : "other-ca", "DNS:" + host);
    return {dir + "/" + name + ".pem", dir + "/" + name + ".key"};
}

TlsBroker::TlsBroker(const std::string& cert_file, const std::string& key_file) {
    std::signal(SIGPIPE, SIG_IGN);
    // Another process may take the free port first; a fresh one is tried then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_loopback_port();
        const std::string config = dir_ / "mosquitto.conf";
        // "user root" matters when the tests run as root: mosquitto would otherwise switch to an
        // unprivileged account, which cannot enter the private temporary folder.
        write_file_bytes(config, "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                                     "cafile " + tls_certificates().ca + "\n" +
                                     "certfile " + cert_file + "\n" +
                                     "keyfile " + key_file + "\n" +
                                     "allow_anonymous true\n"
                                     "log_dest file " + (dir_ / "broker.log") + "\n" +
                                     "log_type all\n"
                                     "persistence false\n"
                                     "user root\n");
        process_.emplace(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", config}, dir_ / "broker.out");
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Each attempt gets up to five seconds, cut short when wait_for returns true; the log is
        // checked between the short waits.
        while (std::chrono::steady_clock::now() < deadline && !process_->wait_for(10ms)) {
            if (log().find(" running") != std::string::npos) return;
        }
        process_.reset();
    }
    throw std::runtime_error("mosquitto with TLS did not start");
}

std::string TlsBroker::log() const {
    // The log may be asked for before the broker has created it; that reads as empty.
    const std::string path = dir_ / "broker.log";
    return std::filesystem::exists(path) ? read_file_bytes(path) : std::string();
}

PlainPeer::PlainPeer(std::string reply) {
    thread_ = std::thread([fd = socket_.fd(), reply = std::move(reply)] {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) != 1) return;  // no client came
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) return;
        char buffer[4096];
        pollfd target{peer, POLLIN, 0};
        // Reading the client's hello first: closing with unread input would reset the connection.
        if (::poll(&target, 1, 5000) == 1 && ::read(peer, buffer, sizeof buffer) > 0 && !reply.empty()) {
            (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
            // Keeps the connection open after the reply until the client closes or stays quiet for
            // five seconds.
            while (::poll(&target, 1, 5000) == 1 && ::read(peer, buffer, sizeof buffer) > 0) {
            }
        }
        ::close(peer);
    });
}

// The thread uses the descriptor of socket_, so it must end before the members are destroyed. With
// no client this takes up to five seconds.
PlainPeer::~PlainPeer() { thread_.join(); }

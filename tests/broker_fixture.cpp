/*
 * Runs a real mosquitto on a loopback port for tests and talks about it through files in one
 * directory. Broker picks a free port, has the password file and configuration written, starts the
 * server as a ChildProcess and polls the log until it reports that it is running. The same log
 * file later serves tests that wait for an event. ChildProcess remembers the exit status once the
 * child is reaped, and every later wait or kill relies on that. Broker's destructor kills the
 * server.
 */
#include "broker_fixture.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts argv[0] with stdin from /dev/null and both output streams in `output_path`, which is
// truncated first. execv does not search PATH, so argv[0] must be a full path. The constructor
// throws only if fork fails; a failed open or exec appears later as exit status 126 or 127.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_path) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed a second time.
        if (out < 0 || in < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() { kill(); }

// Polls without blocking until the child ends or the timeout passes, and returns an empty optional
// if it has no status by then. Even a zero timeout polls once. A child can be reaped only once, so
// the stored status answers all later calls.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // As in a shell, death by signal is 128 plus its number: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    return status_;
}

void ChildProcess::kill() {
    // After reaping, the system may give the pid to another process, so no signal may be sent once
    // a status is known.
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waits for the end, so that no zombie is left and the child no longer holds its port or
    // files.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = 128 + SIGKILL;
}

namespace {

// The quoted text or the number after `"key":` in mosquitto_ctrl's JSON.
std::string json_value(const std::string& json, const std::string& key) {
    // Takes the first match in the text, so it suits a file with a single client. For "salt" the
    // value is sought 4 + 3 characters on, past both quotes and the colon; blanks and an opening
    // quote are then skipped. The value ends at a quote, comma or line feed, and escapes are not
    // decoded.
    std::size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in the access file");
    at = json.find_first_not_of(" \t\"", at + key.size() + 3);
    const std::size_t end = json.find_first_of("\",\n", at);
    return json.substr(at, end - at);
}

// mosquitto's access control plugin, wherever the system's multiarch layout put it.
std::string access_plugin() {
    // Looks only in the direct subdirectories of /usr/lib, such as x86_64-linux-gnu.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib")) {
        const std::string path = entry.path() / "mosquitto_dynamic_security.so";
        if (std::filesystem::exists(path)) return path;
    }
    throw std::runtime_error("no mosquitto_dynamic_security.so under /usr/lib");
}

// The plugin lines that make the broker refuse subscriptions outside SANDBOX_USER's namespace. Its
// access file is written by hand from one that mosquitto_ctrl made, which gives the password hash.
std::string own_namespace_access(const std::string& dir) {
    const std::string made = dir + "/access.made.json";
    if (run_process({"/usr/bin/mosquitto_ctrl", "dynsec", "init", made, SANDBOX_USER.name, SANDBOX_USER.password})
            .status != 0) {
        throw std::runtime_error("mosquitto_ctrl dynsec init failed");
    }
    const std::string hash = read_file_bytes(made);
    std::filesystem::remove(made);
    const std::string own = "sandbox/" + SANDBOX_USER.name + "/#";
    // Hash, salt and iteration count are copied together, because a password can be checked only
    // with the salt and count that made its hash. By default sending and subscribing are denied,
    // and the role `own` opens both for the user's own subtree. Receiving stays allowed, or a
    // granted subscription would deliver nothing.
    write_file_bytes(dir + "/access.json",
                     R"({"clients": [{"username": ")" + SANDBOX_USER.name + R"(", "password": ")" +
                         json_value(hash, "password") + R"(", "salt": ")" + json_value(hash, "salt") +
                         R"(", "iterations": )" + json_value(hash, "iterations") +
                         R"(, "roles": [{"rolename": "own"}]}],
"roles": [{"rolename": "own", "acls": [{"acltype": "subscribePattern", "topic": ")" + own + R"(", "allow": true},
  {"acltype": "publishClientSend", "topic": ")" + own + R"(", "allow": true}]}],
"groups": [],
"defaultACLAccess": {"publishClientSend": false, "publishClientReceive": true, "subscribe": false,
  "unsubscribe": true}}
)");
    return "plugin " + access_plugin() + "\nplugin_opt_config_file " + dir + "/access.json\n";
}

}  // namespace

// Writes everything the broker needs into `dir`, which must exist, and returns the configuration's
// path. `extra` is appended last, so it must consist of complete configuration lines.
std::string write_broker_config(const std::string& dir, std::uint16_t port, BrokerAccess access,
                                const std::string& extra) {
    const std::string passwords = dir + "/passwords";
    // Plain text first, hashed in place: no password ever appears on a command line.
    write_file_bytes(passwords, SANDBOX_USER.name + ":" + SANDBOX_USER.password + "\n" + PEER_USER.name + ":" +
                                    PEER_USER.password + "\n");
    if (run_process({"/usr/bin/mosquitto_passwd", "-U", passwords}).status != 0) {
        throw std::runtime_error("mosquitto_passwd failed");
    }
    const std::string config = dir + "/mosquitto.conf";
    // Full logging to broker.log is what Broker's start-up check and wait_for_log read. With
    // persistence off, no retained message or session outlives the process.
    write_file_bytes(config, "listener " + std::to_string(port) + " 127.0.0.1\n" +
                                 "allow_anonymous false\n"
                                 "password_file " + passwords + "\n" +
                                 "log_dest file " + dir + "/broker.log\n" +
                                 "log_type all\n"
                                 "connection_messages true\n"
                                 "persistence false\n"
                                 // Run as root, it would otherwise switch to a user that cannot read `dir`.
                                 "user root\n" +
                                 (access == BrokerAccess::own_namespace ? own_namespace_access(dir) : "") + extra);
    return config;
}

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. The port is released before returning, so the caller must expect that it may be
// taken again.
std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

Broker::Broker() {
    // Writing to a peer that has gone away must fail, not kill the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    // Another process may take the free port first; a fresh one is tried then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_loopback_port();
        const std::string config = write_broker_config(dir_.path(), port_);
        process_.emplace(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", config}, dir_ / "broker.out");
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // wait_for serves as the 10 ms pause and also ends the loop early when the broker exits,
        // for example because its port was taken. An attempt lasts about 5 seconds at most.
        while (std::chrono::steady_clock::now() < deadline && !process_->wait_for(10ms)) {
            if (log().find(" running") != std::string::npos) return;
        }
        // Kills a broker that is still alive but never reported running, before the next attempt.
        // It also matters for the throw below, since a constructor that throws does not run
        // ~Broker.
        process_.reset();
    }
    throw std::runtime_error("mosquitto did not start");
}

Broker::~Broker() { kill(); }

// Rereads the whole file on each call. Until the broker has created it, the log counts as empty.
std::string Broker::log() const {
    const std::string path = dir_ / "broker.log";
    return std::filesystem::exists(path) ? read_file_bytes(path) : std::string();
}

// Searches the log from its beginning, so a line written before the call also matches. The text is
// looked for before the deadline is checked, so a zero timeout still looks once.
bool Broker::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Only builds the command line, with the peer's login and this broker's port; the caller runs it.
// `args` follow the connection options.
std::vector<std::string> Broker::peer(std::string_view tool, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/" + std::string(tool), "-h", "127.0.0.1", "-p", std::to_string(port_),
                                  "-u", PEER_USER.name, "-P", PEER_USER.password};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// May be called repeatedly, as ChildProcess::kill returns at once when a status is known. The log
// stays readable afterwards.
void Broker::kill() {
    if (process_) process_->kill();
}

// Creates root/user with the public profile and the secret token in separate files, replacing what
// they held. The values go into the TOML strings unescaped, so they must contain no quote,
// backslash or line feed.
void write_sandbox_profile(const std::string& root, const std::string& user, const std::string& client_id,
                           const std::string& token) {
    const std::string dir = root + "/" + user;
    std::filesystem::create_directories(dir);
    write_file_bytes(dir + "/profile.toml", "# Zarvo sandbox profile (non-secret)\nusername = \"" + user +
                                                "\"\nnamespace = \"sandbox/" + user + "\"\nclient_id = \"" +
                                                client_id + "\"\n");
    write_file_bytes(dir + "/credentials.toml",
                     "# Zarvo sandbox credentials (secret) - do not share\ntoken = \"" + token + "\"\n");
}

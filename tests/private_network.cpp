/*
 * Forks a child, gives it its own mounts and network, runs the caller's function there beside a
 * small DNS server, and sends the resulting text back through a pipe. The parent writes the three
 * resolver files first; the child enters the namespaces, raises loopback, binds those files over
 * the ones in /etc and only then creates the server's socket, because a socket belongs to the
 * network namespace it was created in. The server answers on its own thread and shares just a stop
 * flag and a counter with the child's main thread. Setup errors and the function's result travel
 * the same way, as plain text.
 */
#include "private_network.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor. Copying is deleted because two owners would close the same number twice. A
// failed socket() leaves -1, which the destructor skips.
class UdpSocket {
public:
    UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~UdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The question's name in dotted form and the end of the question section; false if malformed.
bool read_question(const std::string& query, std::string& name, std::size_t& end) {
    // The question section starts right after the fixed 12-byte DNS header.
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        // Each label is a length byte followed by that many characters, and a zero length ends the
        // name: 2 'a' 'b' 1 'c' 0 becomes "ab.c".
        const auto label = static_cast<unsigned char>(query[at]);
        // Plain labels hold at most 63 bytes, so a larger length byte, such as that of a
        // compression pointer, is refused. The second test keeps the label inside the packet.
        if (label > 63 || at + 1 + label > query.size()) return false;
        if (!name.empty()) name += '.';
        name.append(query, at + 1, label);
        at += 1 + label;
    }
    // If the loop ran out of bytes without meeting the zero label, `at` equals the size and `end`
    // lies 5 past it, so the check below fails.
    end = at + 1 + 4;  // the root label, QTYPE and QCLASS
    return end <= query.size();
}

// The answer to one query: the question echoed, and 127.0.0.1 when it asks for `host`'s A record.
std::string answer(const std::string& query, const std::string& host) {
    std::string name;
    std::size_t end = 0;
    // The empty string tells serve() to send nothing. The size test comes first because the header
    // has to exist before its id can be copied.
    if (query.size() < 12 || !read_question(query, name, end)) return "";
    // The four bytes before `end` are QTYPE and QCLASS, high byte first, so an A query has 0 and 1
    // here while an AAAA query has 0 and 28.
    const bool type_a = query[end - 4] == 0 && query[end - 3] == 1;
    const bool known = type_a && name == host;
    std::string reply = query.substr(0, 2);                      // id
    // The length is passed because the text holds zero bytes, at which a plain C string would end.
    // Its fifth byte is the high half of the answer count; the next line adds the low half.
    reply += std::string("\x81\x80\x00\x01\x00", 5);              // response, recursion; one question
    reply += static_cast<char>(known ? 1 : 0);                    // answers
    reply += std::string(4, '\0');                                // no authority, no additional
    // Stops at `end`, so extra records behind the question are not echoed, in keeping with the
    // zero counts above.
    reply += query.substr(12, end - 12);
    // The record names its host by pointing back to offset 12, where the echoed question begins,
    // so the question must directly follow the header.
    if (known) reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
    return reply;
}

class NameServer {
public:
    explicit NameServer(const SlowNameServer& settings) : settings_(settings) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // The thread starts in the constructor body, when all members are already initialised, and
        // only if the port was obtained.
        if (bound_) thread_ = std::thread([this] { serve(); });
    }
    ~NameServer() {
        // The flag must be set before the join. The thread sees it after a poll of at most 50 ms,
        // or once a pending delayed answer is out, so destruction can take the rest of the delay.
        // The socket closes only after the join.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool bound() const { return bound_; }
    int answered() const { return answered_; }

private:
    void serve() {
        std::optional<Clock::time_point> first;
        while (!stop_) {
            pollfd target{socket_.fd(), POLLIN, 0};
            // A timeout and a poll error both go back to the loop head, where the stop flag is
            // read.
            if (::poll(&target, 1, 50) != 1) continue;
            char buffer[512];
            sockaddr_in from{};
            socklen_t from_size = sizeof from;
            const ssize_t got =
                ::recvfrom(socket_.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
            if (got <= 0) continue;
            if (!first) first = Clock::now();
            // The wait is counted from the first question, not from each one. With a delay of 2 s,
            // questions arriving at 0 s and 0.5 s are both answered at about 2 s, and one at 3 s
            // at once.
            std::this_thread::sleep_until(*first + settings_.delay);
            const std::string reply = answer(std::string(buffer, static_cast<std::size_t>(got)), settings_.host);
            if (reply.empty()) continue;
            ::sendto(socket_.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
            ++answered_;
        }
    }

    SlowNameServer settings_;
    UdpSocket socket_;
    bool bound_ = false;
    std::atomic<bool> stop_ = false;
    std::atomic<int> answered_ = 0;
    std::thread thread_;
};

// Loopback starts out down in a new network namespace. The socket serves only as a handle for the
// ioctl calls.
bool loopback_up() {
    UdpSocket control;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control.fd(), SIOCGIFFLAGS, &request) != 0) return false;
    // The flags were read first so that adding IFF_UP keeps the others.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    return ::ioctl(control.fd(), SIOCSIFFLAGS, &request) == 0;
}

// Namespaces, loopback and the bind-mounted files; an error text, or "" when all is ready.
std::string enter_private_network(const TempDir& files) {
    // Changes only the calling process, which is why this runs in the forked child.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return "unshare: " + std::string(std::strerror(errno));
    // Nothing mounted here may reach the test machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private failed";
    if (!loopback_up()) return "loopback not up";
    for (const char* name : {"hosts", "resolv.conf", "nsswitch.conf"}) {
        const std::string target = std::string("/etc/") + name;
        // A bind mount needs an existing target, so a machine without one of these files ends here
        // with its path in the text.
        if (::mount((files / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "bind " + target + ": " + std::strerror(errno);
        }
    }
    return "";
}

void write_all(int fd, std::string_view text) {
    // write() may take only part of the text, so the rest is offered again. On an error the reader
    // simply gets a shorter text.
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::string run_with_slow_name_server(const SlowNameServer& server, const std::function<std::string()>& body) {
    // Created before the fork, so both processes hold a copy; the child leaves through _exit and
    // so never runs its destructor.
    TempDir files;
    // The host is not in the hosts file, so the lookup has to ask the name server.
    write_file_bytes(files / "hosts", "127.0.0.1 localhost\n");
    // The resolver asks once and waits up to ten seconds, so a slower answer counts as a failed
    // lookup and a shorter delay causes no repeated question.
    write_file_bytes(files / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n");
    write_file_bytes(files / "nsswitch.conf", "hosts: files dns\n");
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string outcome = enter_private_network(files);
        if (outcome.empty()) {
            // Lives only in this block, so the server thread is joined before the outcome is
            // written. The count is read after `body` has returned.
            NameServer name_server(server);
            outcome = name_server.bound() ? body() : "name server not bound";
            outcome += "\nanswered: " + std::to_string(name_server.answered());
        }
        write_all(pipe_fds[1], outcome);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string outcome;
    char buffer[4096];
    // Reads until end of file, which comes only once no write end is open; hence the parent closed
    // its own above. Reading comes before waitpid because a child with more text than the pipe
    // holds would block in write and never exit.
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        outcome.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    // The exit status is not evaluated: a child that dies early shows only as an empty or
    // shortened text.
    int status = 0;
    ::waitpid(child, &status, 0);
    return outcome;
}

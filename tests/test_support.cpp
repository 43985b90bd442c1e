/*
 * Gives tests disposable folders, whole-file access, child processes with captured output, and
 * loopback sockets. Failures in the setup throw std::runtime_error, while a child's own failure is
 * returned in ProcessResult for the test to judge. run_zarvoctl puts the binary's path before the
 * arguments and passes them to run_process, which forks, then feeds the input and drains both
 * outputs in a single poll loop until they close or the deadline passes.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs this writable string, which then
    // holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only or mode-000 folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The chmod comes before the iterator steps into the folder, which a mode of 000 would
        // prevent. Links are skipped because chmod follows them and would change a folder outside
        // this one.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

void write_file_bytes(const std::string& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers both the
    // open and the write.
    if (!file) throw std::runtime_error("cannot write " + path);
}

std::string read_file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

unsigned file_mode(const std::string& path) {
    struct stat info {};
    // stat follows links, so a link reports the mode of its target.
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
    return info.st_mode & 07777;
}

namespace {

// The pointers borrow from `texts`, which must outlive the result; execve finds the end of the
// list by the null at its end.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// There is no destructor: whoever makes a Pipe closes both ends. Close-on-exec keeps the original
// descriptors out of the child's program, while the copies made by dup2 stay open. Without it the
// child would hold the write end of its own input and never see it end.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read = fds[0];
        write = fds[1];
    }
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test with our write
    Pipe in, out, err;
    // Both lists are built before the fork, so the child has nothing to allocate before execve.
    auto args = c_strings(argv);
    auto env = c_strings(options.env);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in.read, 0);
        ::dup2(out.write, 1);
        ::dup2(err.write, 2);
        // A failed chdir shows up as status 126 and a failed execve as 127. execve does not search
        // PATH, so argv[0] must be a path.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(in.read);
    ::close(out.write);
    ::close(err.write);

    // The parent has just closed its copies of the child's ends; if it kept them, the reads below
    // would never reach end of file.
    ProcessResult result;
    std::string_view pending = options.input;
    int in_fd = in.write;
    // With no input, closing at once lets a child that reads its standard input see the end
    // immediately.
    if (pending.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    int out_fd = out.read, err_fd = err.read;
    // The loop ends when both outputs are closed, not when the child exits, so a grandchild that
    // inherited them keeps it going until the deadline.
    while (out_fd >= 0 || err_fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // poll skips negative descriptors and reports no events for them, so closed streams can
        // keep their slots.
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up may arrive without POLLIN; the read then returns 0 and the stream is
            // closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                (i == 0 ? out_fd : err_fd) = -1;
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t wrote = ::write(in_fd, pending.data(), pending.size());
            if (wrote > 0) pending.remove_prefix(static_cast<std::size_t>(wrote));
            // Closing after the last byte tells the child that its input is complete. A failed
            // write, as when the child has closed its input, drops the rest.
            if (wrote <= 0 || pending.empty()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    for (const int fd : {out_fd, err_fd, in_fd}) {
        if (fd >= 0) ::close(fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL (9), as on a timeout, gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string zarvoctl_binary() { return ZARVOCTL_BINARY; }

ProcessResult run_zarvoctl(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{zarvoctl_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

LoopbackSocket::LoopbackSocket(Listen listen, int backlog, unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (listen == Listen::yes && ::listen(fd_, backlog) != 0)) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot bind a loopback port");
    }
    // For port 0 the kernel picks the port at bind, and getsockname has written that choice into
    // `address`.
    port_ = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() { ::close(fd_); }

std::string LoopbackSocket::address() const { return "127.0.0.1:" + std::to_string(port_); }

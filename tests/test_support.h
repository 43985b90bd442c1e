#pragma once
// Shared test fixtures: real temporary folders and the built binary run as a child process.

#include <string>
#include <string_view>
#include <vector>

// A fresh directory under /tmp, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside the directory.
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

void write_file_bytes(const std::string& path, std::string_view content);
std::string read_file_bytes(const std::string& path);
// Permission bits (st_mode & 07777) of a path.
unsigned file_mode(const std::string& path);

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal number
    bool timed_out = false;
};

struct RunOptions {
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};  // the whole environment of the child
    std::string cwd;                                                 // empty: the test's own
    std::string input;                                               // written to the child's standard input
    int timeout_ms = 30000;                                          // then the child is killed
};

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs the built zarvoctl with these arguments.
ProcessResult run_zarvoctl(const std::vector<std::string>& args, const RunOptions& options = {});
std::string zarvoctl_binary();

// A TCP socket bound to a free port on 127.0.0.1 (or to `port`), closed at the end of the test. A socket
// that is bound but not listening refuses connections.
class LoopbackSocket {
public:
    enum class Listen { no, yes };
    explicit LoopbackSocket(Listen listen, int backlog = 16, unsigned short port = 0);
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int fd() const { return fd_; }
    unsigned short port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const;

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

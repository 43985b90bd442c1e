#include "logs/tail_source.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_text.h"

Result<FileTailSource, std::string> FileTailSource::open(const std::string& path) {
    // O_NONBLOCK keeps a FIFO given as the log file from blocking until a writer appears;
    // it changes nothing for regular files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return unexpected(os_error_text(errno));
    return FileTailSource(fd);
}

std::optional<std::uint64_t> FileTailSource::size() {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0 || info.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

Result<std::size_t, std::string> FileTailSource::read_at(std::uint64_t offset, char* buffer, std::size_t length) {
    for (;;) {
        const ssize_t got = ::pread(fd_.get(), buffer, length, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return unexpected(os_error_text(errno));
    }
}

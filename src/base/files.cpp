#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "base/console.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace zarvo {

std::string limit_text(std::size_t max_bytes) {
    constexpr std::size_t MIB = 1024 * 1024;
    if (max_bytes % MIB == 0 && max_bytes > 0) return std::to_string(max_bytes / MIB) + " MiB";
    return std::to_string(max_bytes) + " byte";
}

namespace {

bool names_directory(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

// mkdir -p: 0, or the errno value of the step that failed. A directory already there is no error.
int make_directories(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    int code = errno;
    if (code == ENOENT) {
        const auto parent = path.parent_path();
        if (parent.empty() || parent == path) return code;
        if (const int failed = make_directories(parent)) return failed;
        if (::mkdir(path.c_str(), 0777) == 0) return 0;
        code = errno;
    }
    return names_directory(path) ? 0 : code;
}

// A new file beside `path`, created exclusively so that nothing already there (a link above all) is
// opened; -1 with errno on failure.
int create_temporary(const std::filesystem::path& path, mode_t mode, std::filesystem::path& temporary) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    const std::string prefix = path.filename().string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(1, '.');
        name.append(prefix).push_back('.');
        for (int i = 0; i < 8; ++i) name.push_back(LETTERS[random() % (sizeof LETTERS - 1)]);
        temporary = path.parent_path() / name;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// 0, or the errno value to report when what is at `path` must not be replaced; `kept` gets the mode of an
// existing regular file.
int check_replaceable(const std::filesystem::path& path, std::optional<mode_t>& kept) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISREG(info.st_mode)) kept = info.st_mode & 07777;
    // A link is replaced by the new file; its target is never written.
    if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) return 0;
    // ENXIO is what opening a FIFO without a reader, or a socket, for writing gives.
    return S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
}

// The directory entry of a rename reaches the disk only with the directory; a failure here leaves the new
// file in place, so it is not reported.
void sync_directory(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    const UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

// A FIFO opened without blocking polls readable only once a writer has written, or has come and gone:
// before that it has no end to report. 0, or the errno value of the poll.
int await_writer(int fd) {
    for (;;) {
        pollfd target{fd, POLLIN, 0};
        if (::poll(&target, 1, -1) > 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

Result<InputFile, int> InputFile::open(const std::string& path, FifoWriter writer) {
    // Opened without waiting for a FIFO's writer; anything but a regular file is then read in blocking mode
    // again, so that a writer that is there but slow is waited for.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return unexpected(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return unexpected(errno);
    if (S_ISFIFO(info.st_mode) && writer == FifoWriter::Awaited) {
        if (const int code = await_writer(fd.get())) return unexpected(code);
    }
    // No other status flag was asked for, so clearing them all clears O_NONBLOCK alone.
    if (!S_ISREG(info.st_mode) && ::fcntl(fd.get(), F_SETFL, 0) != 0) return unexpected(errno);
    return InputFile(std::move(fd), info);
}

Result<std::string, ReadError> InputFile::read_all(std::size_t max_bytes) {
    // One byte past the limit tells a file at the limit from a larger one. A regular file's size is known,
    // so one read of a byte more than it usually ends it; a pipe or a device is read in pieces, the limit
    // kept while reading.
    const std::size_t wanted = max_bytes + 1;
    const auto size = static_cast<std::size_t>(info_.st_size);
    const std::size_t piece = is_regular() ? std::min(size, max_bytes) + 1 : 65536;
    std::string content;
    while (content.size() < wanted) {
        const std::size_t had = content.size();
        const std::size_t room = std::min(piece, wanted - had);
        content.resize(had + room);
        const ssize_t got = ::read(fd_.get(), content.data() + had, room);
        content.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            return unexpected(ReadError{os_error_text(code), code});
        }
        // A regular file read to the size it had when opened needs no read to find its end.
        if (got == 0 || (is_regular() && content.size() == size)) break;
    }
    if (content.size() > max_bytes) {
        return unexpected(ReadError{"file is larger than the " + limit_text(max_bytes) + " limit"});
    }
    return content;
}

Result<std::string, ReadError> require_utf8(Result<std::string, ReadError> content) {
    if (content && !is_valid_utf8(*content)) return unexpected(ReadError{std::string(INVALID_UTF8_TEXT)});
    return content;
}

Result<std::string, ReadError> read_file(const std::string& path, std::size_t max_bytes, FifoWriter writer) {
    auto file = InputFile::open(path, writer);
    if (!file) return unexpected(ReadError{os_error_text(file.error())});
    return file->read_all(max_bytes);
}

Result<std::string, ReadError> read_utf8_file(const std::string& path, std::size_t max_bytes) {
    return require_utf8(read_file(path, max_bytes));
}

std::string FileError::message() const { return "failed to write " + display_path(path) + ": " + os_error_text(code); }

Result<void, FileError> create_private_dir(const std::filesystem::path& path) {
    if (const int code = make_directories(path)) return unexpected(FileError{path, code});
    if (::chmod(path.c_str(), 0700) != 0) return unexpected(FileError{path, errno});
    return {};
}

Result<void, FileError> replace_file(const std::filesystem::path& path, std::string_view contents, FileAccess access) {
    std::optional<mode_t> kept_mode;
    if (const int code = check_replaceable(path, kept_mode)) return unexpected(FileError{path, code});
    const bool owner_only = access == FileAccess::OwnerOnly;
    const bool owner_writable = access == FileAccess::OwnerWritable;
    std::filesystem::path temporary;
    UniqueFd file(create_temporary(path, owner_only ? 0600 : owner_writable ? 0644 : 0666, temporary));
    if (file.get() < 0) return unexpected(FileError{path, errno});
    // The mode is set before any byte is written: 0600 whatever the umask, or the replaced file's own.
    std::optional<mode_t> mode = owner_only ? std::optional<mode_t>(0600) : kept_mode;
    if (owner_writable && mode) *mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    const bool written = (!mode || ::fchmod(file.get(), *mode) == 0) && write_all(file.get(), contents) &&
                         ::fsync(file.get()) == 0 && file.close() && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return unexpected(FileError{path, code});
    }
    sync_directory(path);
    return {};
}

}  // namespace zarvo

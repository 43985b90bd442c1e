#include "base/os_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

std::string os_error_text(int code) {
    const char* description = strerrordesc_np(code);
    std::string text = description ? description : "Unknown error " + std::to_string(code);
    return text + " (os error " + std::to_string(code) + ")";
}

namespace {

// Length of the valid sequence at the start of `bytes`, or of its maximal ill-formed
// subpart (at least 1) with `valid` set to false.
std::size_t next_sequence(std::string_view bytes, bool& valid) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    valid = true;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        valid = false;
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size() || byte(i) < low || byte(i) > high) {
            valid = false;
            return i;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

// Length of the ASCII run at the start of `bytes`, taken eight bytes at a time: payloads and log lines
// are mostly ASCII, and these checks run over every one of them.
std::size_t ascii_prefix(std::string_view bytes) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
    std::size_t length = 0;
    for (std::uint64_t word = 0; length + sizeof word <= bytes.size(); length += sizeof word) {
        std::memcpy(&word, bytes.data() + length, sizeof word);
        if (word & HIGH_BITS) break;
    }
    while (length < bytes.size() && static_cast<unsigned char>(bytes[length]) < 0x80) ++length;
    return length;
}

// "16 MiB", or "1000 byte" for a limit that is not a whole number of mebibytes.
std::string limit_text(std::size_t max_bytes) {
    constexpr std::size_t MIB = 1024 * 1024;
    if (max_bytes % MIB == 0 && max_bytes > 0) return std::to_string(max_bytes / MIB) + " MiB";
    return std::to_string(max_bytes) + " byte";
}

// Opens for reading without waiting for a FIFO's writer, then reads in blocking mode again, so that a
// writer that is there but slow is waited for.
int open_for_reading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
}

}  // namespace

Result<std::string, ReadError> read_file(const std::string& path, std::size_t max_bytes) {
    const UniqueFd file(open_for_reading(path));
    if (file.get() < 0) return unexpected(ReadError{os_error_text(errno)});
    // One byte past the limit tells a file at the limit from a larger one; the size of a pipe or a device
    // is not known beforehand, so the limit is kept while reading.
    const std::size_t wanted = max_bytes + 1;
    std::string content;
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
        content.reserve(std::min(static_cast<std::size_t>(info.st_size), wanted));
    }
    char buffer[65536];
    while (content.size() < wanted) {
        const ssize_t got = ::read(file.get(), buffer, std::min(sizeof buffer, wanted - content.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            return unexpected(ReadError{os_error_text(errno)});
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    if (content.size() > max_bytes) {
        return unexpected(ReadError{"file is larger than the " + limit_text(max_bytes) + " limit"});
    }
    return content;
}

Result<std::string, ReadError> read_utf8_file(const std::string& path, std::size_t max_bytes) {
    auto content = read_file(path, max_bytes);
    if (content && !is_valid_utf8(*content)) return unexpected(ReadError{std::string(INVALID_UTF8_TEXT)});
    return content;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        bytes.remove_prefix(ascii_prefix(bytes));
        if (bytes.empty()) break;
        bool valid = true;
        const std::size_t length = next_sequence(bytes, valid);
        if (!valid) return false;
        bytes.remove_prefix(length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    // Valid bytes are copied a run at a time, not one by one: a log window is a megabyte of them.
    std::size_t run = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        at += ascii_prefix(bytes.substr(at));
        if (at == bytes.size()) break;
        bool valid = true;
        const std::size_t length = next_sequence(bytes.substr(at), valid);
        if (!valid) {
            text.append(bytes.substr(run, at - run));
            text.append("\xEF\xBF\xBD");
            run = at + length;
        }
        at += length;
    }
    text.append(bytes.substr(run));
    return text;
}

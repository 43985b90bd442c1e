#pragma once
// Where the log tail reader takes its bytes from: a positioned-read interface, so the reads
// themselves can be observed, and its implementation over an open file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zarvo {

class TailSource {
public:
    virtual ~TailSource() = default;
    // The size in bytes, or nothing when it cannot be told.
    virtual std::optional<std::uint64_t> size() = 0;
    // Reads up to `length` bytes at `offset`; 0 means the end was reached. Errors are final texts.
    virtual Result<std::size_t, std::string> read_at(std::uint64_t offset, char* buffer, std::size_t length) = 0;
};

class FileTailSource final : public TailSource {
public:
    // Opens `path` for reading; the error is the system's text.
    static Result<FileTailSource, std::string> open(const std::string& path);

    std::optional<std::uint64_t> size() override;
    Result<std::size_t, std::string> read_at(std::uint64_t offset, char* buffer, std::size_t length) override;

private:
    explicit FileTailSource(int fd) : fd_(fd) {}
    UniqueFd fd_;
};

// The last lines of the broker's log file, read backwards from its end within a fixed window.

// The most bytes ever taken from the end of the file.
inline constexpr std::uint64_t MAX_TAIL_BYTES = 1048576;
// The size of one backward read.
inline constexpr std::uint64_t TAIL_CHUNK_BYTES = 8192;

struct LogSnapshot {
    std::string path;
    std::vector<std::string> lines;  // oldest first, without line ends
    bool truncated = false;          // the bytes before the first line were never read
};

struct LogError {
    enum class Kind { Open, Read, InvalidTail };
    Kind kind;
    std::string path;
    std::string reason;  // the system's text, for Open and Read

    std::string message() const;
};

Result<LogSnapshot, LogError> read_tail(const std::string& path, std::uint64_t tail);
// The reading itself, over any source; `path` only names it in the result and errors.
Result<LogSnapshot, LogError> read_tail_from(TailSource& source, const std::string& path, std::uint64_t tail);

}  // namespace zarvo

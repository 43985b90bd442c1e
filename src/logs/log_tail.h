#pragma once
// The last lines of the broker's log file, read backwards from its end within a fixed window.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logs/tail_source.h"
#include "base/result.h"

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

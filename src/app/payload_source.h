#pragma once
// Where pub takes a payload from besides -m: all of standard input, or standard input a line at a time.
// A file is read with the whole-file reader; every source stops one byte past the message limit.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "sandbox/line_stream.h"
#include "sandbox/exchange_error.h"

namespace zarvo {

// All of standard input as one payload.
Result<std::string, ExchangeError> read_stdin_whole();

// Standard input cut at each line feed, the line feed left out; a last line without one counts too. A line
// longer than any message can carry ends the stream before it is sent, with its number.
class StdinLines {
public:
    // The next line, NotYet when nothing more arrived within `wait`, or End.
    Result<SourcedLine, ExchangeError> next(std::chrono::milliseconds wait);
    // The bytes of the lines handed out so far, line feeds left out.
    std::uint64_t bytes() const { return bytes_; }

private:
    static constexpr std::size_t CHUNK = 65536;

    SourcedLine line(std::size_t end, std::size_t next);

    std::string buffer_;
    std::size_t begin_ = 0;    // where the next line starts: what is before it was handed out
    std::size_t scanned_ = 0;  // from begin_ up to here, no line feed
    bool ended_ = false;
    std::uint64_t lines_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace zarvo

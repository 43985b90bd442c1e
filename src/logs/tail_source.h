#pragma once
// Where the log tail reader takes its bytes from: a positioned-read interface, so the reads
// themselves can be observed, and its implementation over an open file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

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

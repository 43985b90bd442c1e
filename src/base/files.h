#pragma once
// Whole files: reading one within a size limit, creating private directories and replacing a file in one
// step. Each operation's error sits beside it.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zarvo {

// The text of a failed file read, already in its final form.
struct ReadError {
    std::string text;
    int os_error = 0;  // the errno of a read that failed; 0 for a file over the limit or not UTF-8
    const std::string& message() const { return text; }
};

// Whether opening a FIFO waits for its writer. A file named as a payload does, as `cat` would: the writer
// of `producer > pipe &` may come a moment later, and an empty read is not its message.
enum class FifoWriter { NotAwaited, Awaited };

// A file opened for reading, with what the system told of it when it was opened. Opening never blocks: a
// FIFO without a writer reads as empty, while a pipe with a live writer is read to its end. With
// FifoWriter::Awaited a FIFO is first waited on until a writer has written or come and gone.
class InputFile {
public:
    // The errno value of the open that failed.
    static Result<InputFile, int> open(const std::string& path, FifoWriter writer = FifoWriter::NotAwaited);

    bool is_regular() const { return S_ISREG(info_.st_mode); }
    // What fstat(2) said of it when it was opened: its owner and mode.
    const struct stat& status() const { return info_; }

    // The whole file as bytes, refusing one longer than `max_bytes` ("file is larger than the 16 MiB limit")
    // after reading at most one byte more.
    Result<std::string, ReadError> read_all(std::size_t max_bytes);

private:
    InputFile(UniqueFd fd, const struct stat& info) : fd_(std::move(fd)), info_(info) {}

    UniqueFd fd_;
    struct stat info_ {};
};

// "16 MiB", or "1000 byte" for a limit that is not a whole number of mebibytes.
std::string limit_text(std::size_t max_bytes);

// The content as it is when it is valid UTF-8, else the invalid-UTF-8 error.
Result<std::string, ReadError> require_utf8(Result<std::string, ReadError> content);

// Opens and reads a whole file as InputFile does.
Result<std::string, ReadError> read_file(const std::string& path, std::size_t max_bytes,
                                         FifoWriter writer = FifoWriter::NotAwaited);
// Reads a whole file as read_file does and insists that it is valid UTF-8.
Result<std::string, ReadError> read_utf8_file(const std::string& path, std::size_t max_bytes);

// A directory or file that could not be created or written: the path and the errno value of the step
// that failed.
struct FileError {
    std::filesystem::path path;
    int code = 0;

    // "failed to write <path as shown>: <os error text>"
    std::string message() const;
};

enum class FileAccess {
    Default,    // created with 0666 less the umask; an existing file keeps its mode
    OwnerOnly,  // exactly 0600, and never anything wider while the contents are written
    // as Default, without the group's and others' write permission: a file only its owner may change
    OwnerWritable,
};

// Creates the directory and any missing parents, then sets the directory itself to 0700.
[[nodiscard]] Result<void, FileError> create_private_dir(const std::filesystem::path& path);

// Replaces the file in one step: the contents go to a new file beside it, which is flushed to disk and
// renamed over it, so a failure (a full disk) leaves the old file as it was and nothing else behind. A link
// at `path` is replaced, never written through; a directory, FIFO, socket or device there is refused.
[[nodiscard]] Result<void, FileError> replace_file(const std::filesystem::path& path, std::string_view contents,
                                                   FileAccess access);

}  // namespace zarvo

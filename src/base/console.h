#pragma once
// Unbuffered writes to the standard streams; a closed pipe is an error, never a signal.

#include <chrono>
#include <string_view>

namespace zarvo {

// What any output shows in place of a secret value.
inline constexpr std::string_view REDACTED_VALUE = "[redacted]";

// Writes all of `text` to the file descriptor; false if it could not. Once Ctrl-C or SIGTERM is noted
// (base/ending_signals.h), a write that a signal cuts short gives up, with errno EINTR.
[[nodiscard]] bool write_all(int fd, std::string_view text);
[[nodiscard]] inline bool write_stdout(std::string_view text) { return write_all(1, text); }
[[nodiscard]] inline bool write_stderr(std::string_view text) { return write_all(2, text); }
// As write_all, but gives up once `until` has passed, with errno ETIMEDOUT: a write that a reader holds
// back is interrupted by a timer signal (SIGALRM) then. What was written before stays written. Called at
// or past `until`, it still writes what the descriptor takes within a millisecond.
[[nodiscard]] bool write_all_until(int fd, std::string_view text, std::chrono::steady_clock::time_point until);

// Makes a closed pipe show up as EPIPE from write instead of killing the process.
void ignore_broken_pipes();

}  // namespace zarvo

/*
 * Reads the end of the broker log and lays it out under a short header. run_logs picks the path
 * and gets one snapshot from read_tail; a failed read ends there with its message, otherwise
 * render_snapshot formats what was read.
 */
#include "app/commands.h"
#include "windows/broker_defaults.h"
#include "logs/log_tail.h"
#include "base/os_text.h"

namespace {

std::string render_snapshot(const LogSnapshot& snapshot, std::uint64_t tail, bool follow) {
    std::string text = "Log file: " + lossy_utf8(snapshot.path) + "\nTail lines: " + std::to_string(tail) +
                       "\nFollow: " + (follow ? "enabled" : "disabled") + "\n";
    if (snapshot.truncated) {
        text += "Notice: output was bounded to the last " + std::to_string(MAX_TAIL_BYTES) + " bytes.\n";
    }
    text += "Lines:\n";
    // Counts from the header already in the text, plus one byte per line for its newline, so this
    // must run after the header and the notice are appended.
    std::size_t size = text.size();
    for (const auto& line : snapshot.lines) size += line.size() + 1;
    text.reserve(size);  // one allocation: the lines may fill the whole window
    for (const auto& line : snapshot.lines) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace

// `follow` only changes the Follow line: the file is read once.
CommandOutput run_logs(const std::optional<std::string>& log_file, std::uint64_t tail, bool follow) {
    const std::string path = log_file ? *log_file : default_log_path();
    const auto snapshot = read_tail(path, tail);
    if (!snapshot) return CommandOutput::failure("Error: Unable to read broker log\n\n" + snapshot.error().message() + "\n");
    return CommandOutput::success(render_snapshot(*snapshot, tail, follow));
}

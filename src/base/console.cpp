/*
 * Repeats write(2) past short writes and interrupting signals until no text is left.
 */
#include "base/console.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            // errno stays as write left it, and replace_file reports it.
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

#include "base/process_guard.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

Result<void, int> hold_standard_descriptors() {
    for (const int fd : {0, 1, 2}) {
        if (!is_closed(fd)) continue;
        // Opened for the direction the stream is never used in: a write to standard output or error, or a
        // read from standard input, still fails with EBADF, exactly as on the closed descriptor.
        const int flags = fd == 0 ? O_WRONLY : O_RDONLY;
        // The lower descriptors are open, so the lowest free one is `fd` itself.
        const int opened = ::open("/dev/null", flags);
        if (opened == fd) continue;
        if (opened < 0) return unexpected(errno);
        ::close(opened);
        return unexpected(EBADF);
    }
    return {};
}

void keep_out_of_core_dumps() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

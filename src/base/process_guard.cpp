#include "base/process_guard.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace zarvo {

Result<void, int> hold_standard_descriptors() {
    // One poll asks after all three: a closed descriptor comes back as POLLNVAL.
    pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    while (::poll(standard, 3, 0) < 0) {
        if (errno != EINTR && errno != EAGAIN) return unexpected(errno);
    }
    for (const pollfd& entry : standard) {
        if ((entry.revents & POLLNVAL) == 0) continue;
        const int fd = entry.fd;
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

}  // namespace zarvo

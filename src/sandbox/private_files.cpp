#include "sandbox/private_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>

#include "base/console.h"
#include "base/unique_fd.h"

namespace {

bool names_directory(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

// mkdir -p: 0, or the errno value of the step that failed. A directory already there is no error.
int make_directories(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    int code = errno;
    if (code == ENOENT) {
        const auto parent = path.parent_path();
        if (parent.empty() || parent == path) return code;
        if (const int failed = make_directories(parent)) return failed;
        if (::mkdir(path.c_str(), 0777) == 0) return 0;
        code = errno;
    }
    return names_directory(path) ? 0 : code;
}

// Opened without O_TRUNC and narrowed to 0600 before it is emptied, so that neither an older token
// nor the new one is ever in a file that others may read; -1 with errno on failure.
int open_owner_only(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return -1;
    if (::fchmod(fd, 0600) == 0 && ::ftruncate(fd, 0) == 0) return fd;
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
}

}  // namespace

Result<void, ProfileInitError> create_private_dir(const std::filesystem::path& path) {
    if (const int code = make_directories(path)) return unexpected(ProfileInitError::write(path, code));
    if (::chmod(path.c_str(), 0700) != 0) return unexpected(ProfileInitError::write(path, errno));
    return {};
}

Result<void, ProfileInitError> write_file(const std::filesystem::path& path, std::string_view contents,
                                          FileAccess access) {
    const int fd = access == FileAccess::OwnerOnly ? open_owner_only(path)
                                                   : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    UniqueFd file(fd);
    if (file.get() < 0 || !write_all(file.get(), contents) || !file.close()) {
        return unexpected(ProfileInitError::write(path, errno));
    }
    return {};
}

#pragma once
// The directories and files of a profile, created with the permission modes they need.

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "sandbox/profile_init_error.h"

enum class FileAccess {
    Default,    // created with 0666 less the umask; an existing file keeps its mode
    OwnerOnly,  // exactly 0600, and never anything wider while the contents are written
};

// Creates the directory and any missing parents, then sets the directory itself to 0700.
[[nodiscard]] Result<void, ProfileInitError> create_private_dir(const std::filesystem::path& path);

// Replaces the file in one step: the contents go to a new file beside it, which is flushed to disk and
// renamed over it, so a failure (a full disk) leaves the old file as it was and nothing else behind. A link
// at `path` is replaced, never written through; a directory, FIFO, socket or device there is refused.
[[nodiscard]] Result<void, ProfileInitError> write_file(const std::filesystem::path& path, std::string_view contents,
                                                        FileAccess access);

#pragma once

#include <cstdint>
#include <string>

namespace zarvo {

// What every command function hands to main: both texts, complete, and the exit status.
struct CommandOutput {
    std::string out;
    std::string err;
    std::uint8_t exit_code = 0;

    static CommandOutput success(std::string out) { return {std::move(out), {}, 0}; }
    static CommandOutput failure(std::string err) { return {{}, std::move(err), 1}; }
};

}  // namespace zarvo

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/console.h"
#include "base/os_error.h"
#include "base/process_guard.h"

namespace zarvo {
namespace {

int run(int argc, char** argv) {
    // First of all: a closed standard stream would otherwise become the next file or socket opened, and
    // what the program prints would go into it.
    if (auto held = hold_standard_descriptors(); !held) {
        (void)write_stderr(
            "Error: unable to open /dev/null for a closed standard stream: " + os_error_text(held.error()) + "\n");
        return 1;
    }
    ignore_broken_pipes();
    // As bytes: the parser decides which arguments are text and which must stay exactly as given.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

    const CommandOutput output = run_cli(arguments);
    const bool written = write_stdout(output.out);
    const bool reported = write_stderr(output.err);
    return written && reported ? output.exit_code : 1;
}

}  // namespace
}  // namespace zarvo

int main(int argc, char** argv) {
    // Memory is the one failure that travels as an exception; it ends the command like any other failure.
    // A text longer than a string can hold is the same failure.
    try {
        return zarvo::run(argc, argv);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    (void)zarvo::write_stderr("Error: out of memory\n");
    return 1;
}

#include <string>
#include <vector>

#include "app/app.h"
#include "base/console.h"
#include "base/os_text.h"

int main(int argc, char** argv) {
    ignore_broken_pipes();
    std::vector<std::string> arguments;
    arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    // Arguments that are not UTF-8 are taken lossily rather than refused.
    for (int i = 1; i < argc; ++i) arguments.push_back(lossy_utf8(argv[i]));

    const CommandOutput output = run_cli(arguments);
    const bool written = write_stdout(output.out);
    const bool reported = write_stderr(output.err);
    return written && reported ? output.exit_code : 1;
}

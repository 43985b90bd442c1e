#include "windows/windows_command.h"

std::string quote_element(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string display_command(std::string_view program, const std::vector<std::string>& args) {
    std::string line = quote_element(program);
    for (const auto& arg : args) {
        line += ' ';
        line += quote_element(arg);
    }
    return line;
}

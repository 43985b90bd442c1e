#pragma once
// One Windows command line: a program and its whole arguments, rendered with every element quoted.

#include <string>
#include <string_view>
#include <vector>

// Double quotes around the text, a backslash before each double quote inside; nothing else changes.
std::string quote_element(std::string_view text);

// Each element quoted, joined by single spaces.
std::string display_command(std::string_view program, const std::vector<std::string>& args);

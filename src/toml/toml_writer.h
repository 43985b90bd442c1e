#pragma once
// Writing TOML: values as strings that a TOML reader reads back byte for byte.

#include <string>
#include <string_view>

namespace zarvo {

// `text`, valid UTF-8, as a TOML basic string with its double quotes: '"' and '\' escaped, \b \t \n \f \r
// for those controls and \uXXXX for every other (C0, DEL, C1), so the line also shows nothing raw.
std::string toml_basic_string(std::string_view text);

}  // namespace zarvo

#pragma once
// The text of an operating-system error, as every message of the program shows it.

#include <string>

namespace zarvo {

// "<description> (os error <code>)", the description being the system's own.
std::string os_error_text(int code);

}  // namespace zarvo

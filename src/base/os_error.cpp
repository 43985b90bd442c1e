/*
 * Builds error text from an errno value; undescribed code 9999 gives "Unknown error 9999 (os error
 * 9999)".
 */
#include "base/os_error.h"

#include <cstring>

namespace zarvo {

std::string os_error_text(int code) {
    const char* description = strerrordesc_np(code);
    std::string text = description ? description : "Unknown error " + std::to_string(code);
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace zarvo

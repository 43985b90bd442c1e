/*
 * Renders a ConfigError as labelled blocks separated by blank lines, leaving out those not set.
 */
#include "config/config_error.h"

#include "base/os_text.h"

std::string ConfigError::message() const {
    std::string text;
    if (file) text += "File:\n" + lossy_utf8(*file) + "\n\n";
    if (key) text += "Key:\n" + *key + "\n\n";
    if (line) text += "Line:\n" + std::to_string(*line) + "\n\n";
    return text + "Reason:\n" + reason;
}

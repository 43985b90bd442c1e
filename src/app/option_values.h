#pragma once
// The values of options as the command table reads them: counts, decimal numbers, seconds, QoS, and the
// options given, as typed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/cli.h"
#include "app/command_table.h"
#include "base/result.h"

namespace zarvo {

// One optional '+' and one or more ASCII digits, no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view value, std::uint64_t max);

// Decimal notation with optional sign, fraction and exponent, or inf/infinity/nan in any case.
bool is_decimal_number(std::string_view text);

// A decimal number as is_decimal_number reads it; none for other text. strtod gives infinity for values
// beyond a double, as intended.
std::optional<double> decimal_number(const std::string& value);

// Seconds, at least 0, as whole milliseconds rounded half away from zero; beyond 2^64 ms the largest.
std::uint64_t seconds_to_ms(double seconds);

// QoS 0, 1 or 2, written as that one digit; `name` and `command` name the option and the command in the error.
Result<std::uint8_t, CliError> qos_of(std::string_view value, std::string_view name, std::string_view command);

bool was_given(std::span<const GivenOption> given, std::string_view name);

// The value of the last `name` given; none when it was not.
std::optional<std::string_view> last_value(std::span<const GivenOption> given, std::string_view name);

}  // namespace zarvo

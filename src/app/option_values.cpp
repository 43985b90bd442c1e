/*
 * Turns option text into numbers and looks options up in the list as typed. Text a parser refuses
 * comes back as an empty optional, except from qos_of, which builds the usage error itself.
 * decimal_number lets is_decimal_number judge the text before strtod converts it, and
 * seconds_to_ms rounds through round_half_away. Nothing is kept between calls, so they may come in
 * any order.
 */
#include "app/option_values.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"

namespace zarvo {

namespace {

bool is_float_word(std::string_view word) {
    const std::string lowered = lower_ascii(word);
    return lowered == "inf" || lowered == "infinity" || lowered == "nan";
}

// std::round for the non-negative values here, kept out of libm: loading libm costs every start.
double round_half_away(double value) {
    constexpr double first_without_fraction = 4503599627370496.0;  // 2^52
    // Negated so that NaN returns here too, along with infinity, before the cast to an integer.
    if (!(value < first_without_fraction)) return value;
    const double whole = static_cast<double>(static_cast<std::uint64_t>(value));
    // The fraction is compared, not 0.5 added first: that sum can itself round up, as for the
    // largest double below 0.5.
    return value - whole >= 0.5 ? whole + 1.0 : whole;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view value, std::uint64_t max) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    // Tested after the sign is gone, so a lone "+" is refused like empty text.
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (max - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

bool is_decimal_number(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (is_float_word(text.substr(i))) return true;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // Digits on either side of the point will do: "5." and ".5" pass, "." and "e5" do not.
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

std::optional<double> decimal_number(const std::string& value) {
    // strtod alone would also take leading spaces, hexadecimal and a number followed by other
    // text.
    if (!is_decimal_number(value)) return std::nullopt;
    return std::strtod(value.c_str(), nullptr);
}

std::uint64_t seconds_to_ms(double seconds) {
    const double millis = round_half_away(seconds * 1000.0);
    // A double holds 2^64 exactly but not the largest uint64_t, and casting anything from 2^64 up
    // is undefined. Below it, 0.0625 s is 62.5 ms and gives 63.
    constexpr double limit = 18446744073709551616.0;  // 2^64
    return millis >= limit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(millis);
}

Result<std::uint8_t, CliError> qos_of(std::string_view value, std::string_view name, std::string_view command) {
    if (value.size() == 1 && value[0] >= '0' && value[0] <= '2') return static_cast<std::uint8_t>(value[0] - '0');
    return unexpected(CliError::unexpected_argument(
        std::string(command), std::string(name) + " " + lossy_utf8(value) + ": expected 0, 1 or 2"));
}

bool was_given(std::span<const GivenOption> given, std::string_view name) {
    return std::any_of(given.begin(), given.end(), [&](const GivenOption& typed) { return typed.name == name; });
}

std::optional<std::string_view> last_value(std::span<const GivenOption> given, std::string_view name) {
    // Searched from the back, so a repeated option's later value wins.
    const auto last =
        std::find_if(given.rbegin(), given.rend(), [&](const GivenOption& typed) { return typed.name == name; });
    if (last == given.rend()) return std::nullopt;
    return last->value;
}

}  // namespace zarvo

// Number text: the display of floats and ints as `render` shows them, and the parsers
// that turn a string into an int, a float or a bool for the conversions. Pure routines
// over std::string and double; the interpreter words the errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelda {

// Appends the shortest decimal that reads back as `x`, positional and never with an
// exponent: 3.0 -> "3", 1e21 -> "1000000000000000000000", -0.0 -> "-0", "NaN", "inf".
void append_float(std::string& out, double x);
std::string float_text(double x);

// Appends the decimal digits of `n`, with "-" for negatives.
void append_int(std::string& out, int64_t n);

// Parses, after trimming white space, an optional sign and decimal digits in int64 range.
std::optional<int64_t> parse_int(std::string_view s);
// Parses, after trimming, a signed decimal with optional fraction and exponent (1e3, .5,
// 5.) or inf, infinity, nan in any case. Values beyond the double range become infinite
// and values too small become zero, as IEEE rounding does.
std::optional<double> parse_float(std::string_view s);
// Parses exactly "true" or "false" after trimming.
std::optional<bool> parse_bool(std::string_view s);

}  // namespace kelda

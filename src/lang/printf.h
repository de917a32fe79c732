// printf formats: the parsed form of a format string, its parse errors, and the text
// of each verb. Pure text routines over std::string and double with no runtime values,
// so the type checker parses literal formats with the same code the interpreter uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelda::printf_fmt {

// Literal text, every "%%" already reduced to "%"; never empty.
struct Lit {
  std::string text;
  bool operator==(const Lit&) const = default;
};

// One conversion: "%" width? ("." precision?)? verb.
struct Verb {
  size_t width = 0;                 // 0 when not written
  std::optional<size_t> precision;  // absent when not written or "." had no digits
  char32_t verb = 0;                // any character; only d f s q t v format anything
  bool operator==(const Verb&) const = default;
};

using Piece = std::variant<Lit, Verb>;

// Largest width and precision the parser admits.
inline constexpr size_t kMaxWidth = 1048576;
inline constexpr size_t kMaxPrecision = 1048576;

struct FmtError {
  enum class Kind : uint8_t { EndsInVerb, WidthTooLarge, PrecisionTooLarge };
  Kind kind;
  // The message with `name` (the builtin's name) in front, e.g. "printf: width too large".
  std::string msg(std::string_view name) const;
  bool operator==(const FmtError&) const = default;
};

// Splits a format into literal and verb pieces; an empty format gives no pieces.
std::expected<std::vector<Piece>, FmtError> parse(std::string_view format);

// What a verb formats: d Int, f Float, s and q Str, t Bool, v any value. Any other verb
// formats nothing (the checker's "unknown verb", the interpreter's "bad argument").
enum class VerbArg : uint8_t { Int, Float, Str, Bool, Any };
std::optional<VerbArg> verb_arg(char32_t verb);

// Appends `x` in fixed point with `precision` digits after the point (6 when absent),
// the exact binary value rounded half to even; "NaN", "inf", "-inf" for the specials.
// Every precision up to kMaxPrecision is honoured (past 1074 digits only zeros follow).
void append_fixed(std::string& out, double x, std::optional<size_t> precision);

// Appends `s` in double quotes with backslash escapes, as the %q verb shows a string.
void append_quoted(std::string& out, std::string_view s);

// Right-aligns the text out[start..] to `width` characters by inserting spaces before it.
void pad_left(std::string& out, size_t start, size_t width);

}  // namespace kelda::printf_fmt

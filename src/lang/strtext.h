// String methods' algorithms over UTF-8 text: positions and lengths count characters
// (Unicode scalar values) and white space means Unicode white space. Results that are
// pieces of the input are views into it, so callers build their values without an
// intermediate copy; the input must outlive them. The names are the methods' own, so
// they live in a namespace of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelda::strtext {

// The text without leading and trailing white space.
std::string_view trim(std::string_view s);

// Pieces between non-overlapping occurrences of `sep`, empty pieces kept; an empty `sep`
// gives an empty piece, each character, and an empty piece.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// Character position of the first occurrence of `needle` (0 for an empty needle).
std::optional<size_t> index(std::string_view s, std::string_view needle);

// Lines split at "\n", a "\r" before it dropped; no final empty line; "" gives none.
std::vector<std::string_view> lines(std::string_view s);

// Each character as its own piece.
std::vector<std::string_view> chars(std::string_view s);

// Maximal runs of characters that are not white space.
std::vector<std::string_view> fields(std::string_view s);

inline constexpr size_t kMaxRepeatBytes = 1073741824;
enum class RepeatError : uint8_t { NegativeCount, TooLarge };
// `s` repeated `count` times, refusing results longer than kMaxRepeatBytes.
std::expected<std::string, RepeatError> repeat(std::string_view s, int64_t count);

// Every non-overlapping occurrence of `from`, left to right, replaced by `to`; an empty
// `from` inserts `to` before every character and at the end.
std::string replace(std::string_view s, std::string_view from, std::string_view to);

// Full Unicode case mapping in the root locale ("ß" upper-cases to "SS").
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

inline bool contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}
inline bool has_prefix(std::string_view s, std::string_view p) {
  return s.starts_with(p);
}
inline bool has_suffix(std::string_view s, std::string_view p) {
  return s.ends_with(p);
}
// The text with one leading (trailing) `p` removed when present.
inline std::string_view trim_prefix(std::string_view s, std::string_view p) {
  return s.starts_with(p) ? s.substr(p.size()) : s;
}
inline std::string_view trim_suffix(std::string_view s, std::string_view p) {
  return s.ends_with(p) ? s.substr(0, s.size() - p.size()) : s;
}

}  // namespace kelda::strtext

#include "lang/printf.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/text.h"

namespace kelda::printf_fmt {

std::string FmtError::msg(std::string_view name) const {
  switch (kind) {
    case Kind::EndsInVerb: return fmt::format("{}: format ends inside a verb", name);
    case Kind::WidthTooLarge: return fmt::format("{}: width too large", name);
    case Kind::PrecisionTooLarge: return fmt::format("{}: precision too large", name);
  }
  return std::string(name);
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the digits at format[i..], advancing i past them. The value saturates just above
// `limit` so an over-long digit string cannot wrap around and look small.
size_t read_number(std::string_view format, size_t& i, size_t limit) {
  size_t n = 0;
  while (i < format.size() && is_digit(format[i])) {
    if (n <= limit) n = n * 10 + static_cast<size_t>(format[i] - '0');
    ++i;
  }
  return n;
}

}  // namespace

std::expected<std::vector<Piece>, FmtError> parse(std::string_view format) {
  std::vector<Piece> pieces;
  // Each "%" yields at most a literal before it and a verb, so one allocation suffices.
  pieces.reserve(2 * static_cast<size_t>(std::count(format.begin(), format.end(), '%')) + 1);
  std::string lit;
  size_t i = 0;
  while (i < format.size()) {
    // "%" is ASCII, so it never occurs inside a multi-byte sequence: copy runs of bytes.
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      lit.append(format.substr(i));
      break;
    }
    lit.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i == format.size()) return std::unexpected(FmtError{FmtError::Kind::EndsInVerb});
    if (format[i] == '%') {
      lit.push_back('%');
      ++i;
      continue;
    }
    if (!lit.empty()) {
      pieces.emplace_back(Lit{std::move(lit)});
      lit.clear();
    }
    Verb v;
    if (is_digit(format[i])) {
      v.width = read_number(format, i, kMaxWidth);
      if (v.width > kMaxWidth) return std::unexpected(FmtError{FmtError::Kind::WidthTooLarge});
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && is_digit(format[i])) {
        size_t p = read_number(format, i, kMaxPrecision);
        if (p > kMaxPrecision) return std::unexpected(FmtError{FmtError::Kind::PrecisionTooLarge});
        v.precision = p;
      }
    }
    if (i == format.size()) return std::unexpected(FmtError{FmtError::Kind::EndsInVerb});
    v.verb = utf8_next(format, i);
    pieces.emplace_back(v);
  }
  if (!lit.empty()) pieces.emplace_back(Lit{std::move(lit)});
  return pieces;
}

std::optional<VerbArg> verb_arg(char32_t verb) {
  switch (verb) {
    case 'd': return VerbArg::Int;
    case 'f': return VerbArg::Float;
    case 's':
    case 'q': return VerbArg::Str;
    case 't': return VerbArg::Bool;
    case 'v': return VerbArg::Any;
    default: return std::nullopt;
  }
}

void append_fixed(std::string& out, double x, std::optional<size_t> precision) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // Every precision the parser admits is honoured: to_chars rounds the exact binary value,
  // and past its last digit (at most 1074 after the point) the expansion is zeros.
  size_t prec = precision.value_or(6);
  size_t start = out.size();
  out.resize(start + 2 + 309 + 1 + prec);  // sign, integer digits of DBL_MAX, point
  auto r = std::to_chars(out.data() + start, out.data() + out.size(), x, std::chars_format::fixed,
                         static_cast<int>(prec));
  out.resize(static_cast<size_t>(r.ptr - out.data()));
}

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII goes over in runs; everything else through escape_char.
    size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '"' && s[run] != '\\')
      ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i < s.size()) escape_char(out, utf8_next(s, i), Quote::Double);
  }
  out.push_back('"');
}

void pad_left(std::string& out, size_t start, size_t width) {
  size_t n = utf8_count(std::string_view(out).substr(start));
  if (n < width) out.insert(start, width - n, ' ');
}

}  // namespace kelda::printf_fmt

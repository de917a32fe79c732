#include "lang/numtext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "lang/strtext.h"

namespace kelda {

void append_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // Integral values below 2^53 print as their integer: the common case, and a cheap one.
  if (std::fabs(x) < 9007199254740992.0 && x == std::trunc(x) && !(x == 0 && std::signbit(x))) {
    append_int(out, static_cast<int64_t>(x));
    return;
  }
  // The shortest round-trip digits come from the scientific form; they are then laid out
  // positionally. Fixed-form to_chars is not used for this: above 2^53 it prints the
  // exact integer (1e23 as 99999999999999991611392) instead of the shortest digits.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-d.ddde+XX"
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  char digits[20];
  size_t n = 0;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits[n++] = sci[i];
  std::string_view d(digits, n);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += d;
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    out += d;
    out.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    out += d.substr(0, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out += d.substr(static_cast<size_t>(exp) + 1);
  }
}

std::string float_text(double x) {
  std::string out;
  append_float(out, x);
  return out;
}

void append_int(std::string& out, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Skips a run of digits at s[i..]; returns how many there were.
size_t skip_digits(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i - start;
}

// The power of ten of the first non-zero digit of a well-formed decimal `s` whose integer
// part has `int_digits` digits, with the exponent saturated far beyond the double range.
int64_t leading_exponent(std::string_view s, size_t int_digits) {
  int64_t exp10 = 0;
  size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    size_t i = e + 1;
    bool neg = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    for (; i < s.size(); ++i) exp10 = std::min<int64_t>(exp10 * 10 + (s[i] - '0'), 1'000'000'000);
    if (neg) exp10 = -exp10;
  } else {
    e = s.size();
  }
  int64_t place = static_cast<int64_t>(int_digits) - 1;
  for (size_t i = 0; i < e; ++i) {
    if (s[i] == '.') continue;
    if (s[i] != '0') return place + exp10;
    --place;
  }
  return place + exp10;  // all zeros never leave the range; any answer will do
}

}  // namespace

std::optional<int64_t> parse_int(std::string_view s) {
  s = strtext::trim(s);
  // from_chars takes a "-" but not a "+", and must see a digit right after the sign.
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  for (char c : body)
    if (!is_digit(c)) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view s) {
  s = strtext::trim(s);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(s, "inf") || equals_ignoring_ascii_case(s, "infinity"))
    return neg ? -HUGE_VAL : HUGE_VAL;
  if (equals_ignoring_ascii_case(s, "nan")) return std::nan("");
  // The grammar is checked here in full: from_chars also takes "nan(...)" and stops
  // quietly after any valid prefix.
  size_t i = 0;
  size_t int_digits = skip_digits(s, i);
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac_digits = skip_digits(s, i);
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (skip_digits(s, i) == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // The text is well formed, so it left the range one way: it rounds to infinity when
    // its leading digit stands at or above the units place, else to zero.
    v = leading_exponent(s, int_digits) >= 0 ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<bool> parse_bool(std::string_view s) {
  s = strtext::trim(s);
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

}  // namespace kelda

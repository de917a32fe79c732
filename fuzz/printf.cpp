// The printf format parser on arbitrary text, and the formatting of each parsed verb:
// a parsed format written back out must parse to the same pieces.
#include "lang/printf.h"

#include <cstdlib>
#include <limits>

#include "common.h"

namespace pf = kelda::printf_fmt;

namespace {

// The format text of parsed pieces, as a writer of the format could have spelled it.
std::string unparse(const std::vector<pf::Piece>& pieces) {
  std::string out;
  for (const pf::Piece& p : pieces) {
    if (const auto* lit = std::get_if<pf::Lit>(&p)) {
      for (char c : lit->text) {
        out += c;
        if (c == '%') out += '%';
      }
      continue;
    }
    const auto& v = std::get<pf::Verb>(p);
    out += '%';
    if (v.width > 0) out += std::to_string(v.width);
    if (v.precision) {
      out += "." + std::to_string(*v.precision);
    } else if (v.verb == U'%' || v.verb == U'.') {
      out += '.';  // a "." without digits keeps these from reading as "%%" or a precision
    }
    kelda::utf8_append(out, v.verb);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text;
  if (!kelda::fuzz::as_text(data, size, text)) return -1;
  auto pieces = pf::parse(text);
  if (!pieces) {
    (void)pieces.error().msg("printf");
    return 0;
  }
  auto again = pf::parse(unparse(*pieces));
  if (!again || *again != *pieces) std::abort();
  const double samples[] = {0.0,
                            -1.5,
                            1e300,
                            5e-324,
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::infinity()};
  size_t n = 0;
  for (const pf::Piece& p : *pieces) {
    const auto* v = std::get_if<pf::Verb>(&p);
    if (v == nullptr) continue;
    // Wide fields and long fractions are admitted; formatting a few keeps runs fast.
    if (v->width > 4096 || (v->precision && *v->precision > 4096) || ++n > 8) continue;
    std::string out = "x";
    if (pf::verb_arg(v->verb) == pf::VerbArg::Float) {
      pf::append_fixed(out, samples[n % std::size(samples)], v->precision);
    } else {
      pf::append_quoted(out, text.substr(0, 64));
    }
    pf::pad_left(out, 1, v->width);
    if (v->width > 0 && kelda::utf8_count(out) < v->width + 1) std::abort();
  }
  return 0;
}

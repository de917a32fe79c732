/*
 * Formats spans as "line:col" and diagnostics as an optional file and span prefix followed by the
 * message.
 */
#include "syntax/diag.h"

#include <fmt/format.h>

namespace kelda {

std::string to_string(Span s) {
  return fmt::format("{}:{}", s.line, s.col);
}

std::string Diag::display() const {
  std::string out;
  if (file) {
    out += *file;
    out += ':';
  }
  if (span) {
    out += to_string(*span);
    out += ':';
  }
  if (file || span) out += ' ';
  out += msg;
  return out;
}

}  // namespace kelda

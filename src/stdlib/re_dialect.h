// The regex module's dialect on top of the engine's (RE2): rewrites a pattern so that
// \d, \w and \s (and their negations) are Unicode-aware, where the engine's are ASCII,
// and so that (?<name>...) names a group as (?P<name>...) does. Everything else passes
// through unchanged for the engine to parse and report. A single left-to-right scan;
// nothing here recurses, whatever the pattern holds.
//
// \b and \B stay the engine's ASCII word boundaries: a Unicode boundary needs
// look-around, which a linear-time engine does not have.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelda::stdlib {

struct Dialect {
  std::string pattern;         // for the engine
  std::vector<uint32_t> from;  // for each byte of `pattern`, the source byte it came from
};

// The engine's form of `source`, or the reason it cannot be written in it.
std::expected<Dialect, std::string> translate_pattern(std::string_view source);

}  // namespace kelda::stdlib

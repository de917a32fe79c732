// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/text.h"

namespace kelda::fuzz {

// The input as text, or nothing when it is not valid UTF-8: source files are read as
// UTF-8 and rejected otherwise, so the stages after reading never see such text.
inline bool as_text(const uint8_t* data, size_t size, std::string_view& out) {
  out = std::string_view(reinterpret_cast<const char*>(data), size);
  return utf8_valid(out);
}

// Whether a program may run in a fuzzing process: it must not import a module that
// reaches the file system, other processes, the network, devices or the clock, nor use
// Python at all (the word py, which Python imports and conversions need), since a
// Python module reaches everything.
inline bool harmless(std::string_view src) {
  for (std::string_view m :
       {"\"file\"", "\"proc\"", "\"http\"", "\"gpu\"", "\"time\"", "\"ctx\""}) {
    if (src.find(m) != std::string_view::npos) return false;
  }
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (size_t at = src.find("py"); at != std::string_view::npos; at = src.find("py", at + 1)) {
    bool starts = at == 0 || !word_char(src[at - 1]);
    bool ends = at + 2 == src.size() || !word_char(src[at + 2]);
    if (starts && ends) return false;
  }
  return true;
}

}  // namespace kelda::fuzz

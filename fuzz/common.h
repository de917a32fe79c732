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
// reaches the file system, other processes, the network, devices or the clock.
inline bool harmless(std::string_view src) {
  for (std::string_view m :
       {"\"file\"", "\"proc\"", "\"http\"", "\"gpu\"", "\"time\"", "\"ctx\""}) {
    if (src.find(m) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace kelda::fuzz

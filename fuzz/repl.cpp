// The interactive session fed the input's lines, in a fresh session per input. Runs end
// at the fuzzing build's step limit.
#include "driver/repl.h"

#include <cstdio>
#include <cstdlib>

#include "common.h"
#include "interp/interp.h"
#include "stdlib/install.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = (kelda::stdlib::install(), true);
  (void)installed;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!kelda::fuzz::harmless(text)) return -1;
  kelda::Interp in{kelda::Program{}};
  // Lines are read as bytes: the session itself rejects one that is not UTF-8.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A line's internal panic is reported and survived by the session; here it is a
    // finding.
    if (!kelda::repl_line(in, line)) std::abort();
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}

// The parser on arbitrary text. A parsed program must copy and drop cleanly, and the
// loader's renaming must handle whatever the parser accepts.
#include "syntax/parser.h"

#include "common.h"
#include "syntax/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src;
  if (!kelda::fuzz::as_text(data, size, src)) return -1;
  auto prog = kelda::parse(src);
  if (!prog) return 0;
  kelda::Program copy = *prog;
  kelda::rename_module(copy.decls, "m");
  return 0;
}

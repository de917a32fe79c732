// The checker on whatever parses, as an entry file and renamed as a module, and the
// interpreter's name resolution, which also runs on unchecked session lines.
#include "check/checker.h"

#include "common.h"
#include "interp/resolve.h"
#include "stdlib/install.h"
#include "syntax/loader.h"
#include "syntax/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = (kelda::stdlib::install(), true);
  (void)installed;
  std::string_view src;
  if (!kelda::fuzz::as_text(data, size, src)) return -1;
  auto prog = kelda::parse(src);
  if (!prog) return 0;
  (void)kelda::check_with(*prog, true);
  (void)kelda::resolve(*prog);
  kelda::rename_module(prog->decls, "m");
  for (auto& d : prog->decls) kelda::set_decl_file(d, "m.kd");
  (void)kelda::check_with(*prog, false);
  return 0;
}

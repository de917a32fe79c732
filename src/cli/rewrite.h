// The rewrite commands `fmt` and `imports`: one driver applying a whole-file
// transformation to the files named (directories walked for .kd files) or, without
// paths, to the project's src/. It rewrites in place or, in check mode, lists the files
// that would change. Every per-file problem is one "error: " line on standard error and
// the other files are still processed. Files are transformed on worker threads, but
// messages, listings and writes follow the sorted path order as a sequential run would.
// A rewrite goes to a temporary file beside the real target and is renamed over it, so
// a file is never left half written.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/diag.h"

namespace kelda {

// Source text in, new text or the diagnostic that stopped it out (fmt_source,
// organize_source).
using Transform = std::expected<std::string, Diag> (*)(std::string_view);

// Returns the exit status: 1 when any file failed, or in check mode when any file would
// change; else 0.
int rewrite_cmd(const std::vector<std::string>& paths, bool check, Transform transform);

// Path order by component, each compared byte by byte: "src/a/b.kd" < "src/a.kd".
bool path_less(std::string_view a, std::string_view b);

}  // namespace kelda

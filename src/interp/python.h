// The interpreter's road to Python: a table of operations that the bridge fills when
// it starts. Until then the table is absent, no Python value can exist, and an
// `import py` faults with "python is not available yet". Py values carry a HandleType
// (interp/modules.h) for their release and display, like the library's handles.
// The table is set once, before the interpreter that needs it runs, and then only read.
#pragma once

#include <string_view>

#include "interp/value.h"

namespace kelda {

struct PyBridge {
  // The module `path` names (dotted, "a.b" gives a.b itself) as a Py value, or an Err.
  Value (*import_module)(std::string_view path) = nullptr;
};

// Installs the bridge's table (null removes it); the table must outlive its use.
void set_py_bridge(const PyBridge* bridge);
// The installed table, or null.
const PyBridge* py_bridge();

}  // namespace kelda
